// The console's page: polls /api/fleet, draws the grid of systems x bases
// and sends the operator's confirmed actions to /api/actions.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const pollMs = 1000;
// The words the page shows for the console's own state names.
const stateWords = {
  'no-answer': 'not answering', 'not-sent': 'not sent', 'bad-reply': 'bad reply',
  'unknown-base': 'unknown base', none: '—',
};
// Labels of the fields an agent's status record may carry beyond the state;
// a field not named here is shown under its own name.
const detailLabels = { wanted: 'Wanted state', restarts: 'Restarts', lastExit: 'Last exit' };

let fleet = null;
let gridKey = '';
let chosen = null;            // {address, base} shown in the details
const selected = new Map();  // key -> {address, base}
let pending = null;          // the action awaiting confirmation

const keyOf = (address, base) => JSON.stringify([address, base]);
const wordOf = (state) => stateWords[state] || state;

function api(path, options = {}) {
  const headers = Object.assign({ 'X-Console-Token': token }, options.headers || {});
  return fetch(path, Object.assign({}, options, { headers, cache: 'no-store' }));
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = value;
    else if (name.startsWith('data-') || name.startsWith('aria-')) node.setAttribute(name, value);
    else node[name] = value;
  }
  for (const child of children) node.append(child);
  return node;
}

function timeText(ms) {
  return ms ? new Date(ms).toLocaleTimeString() : '';
}

// What one cell shows: the base's record, or the system's failure.
function cellOf(system, base) {
  if (!system.answered) {
    return { state: system.failure || 'no-answer', since: system.failingSince || 0 };
  }
  return system.bases.find((b) => b.base === base) || { state: 'none' };
}

function buildGrid() {
  const table = el('table', { id: 'grid', 'aria-label': 'Bases by system' });
  const head = el('tr', {}, el('th', { text: 'System', scope: 'col' }));
  for (const base of fleet.bases) head.append(el('th', { text: base, scope: 'col' }));
  table.append(el('thead', {}, head));
  const body = el('tbody');
  fleet.systems.forEach((system, row) => {
    const tr = el('tr');
    tr.append(el('th', { class: 'system', scope: 'row', 'data-address': system.address },
      el('span', { class: 'system-name' }), el('span', { class: 'system-state' })));
    fleet.bases.forEach((base, column) => {
      const open = el('button', { type: 'button', class: 'cell-open', 'data-row': row,
        'data-column': column }, el('span', { class: 'word' }), el('span', { class: 'since' }));
      const td = el('td', { class: 'cell', 'data-address': system.address, 'data-base': base }, open);
      if (!fleet.readOnly) {
        const box = el('input', { type: 'checkbox', class: 'cell-select', tabIndex: -1,
          'aria-label': `select ${base} on ${system.address}` });
        box.addEventListener('change', () => toggle(system.address, base, box.checked));
        td.append(el('label', {}, box, ' select'));
      }
      open.addEventListener('click', () => choose(system.address, base));
      open.addEventListener('keydown', (event) => onCellKey(event, row, column));
      tr.append(td);
    });
    body.append(tr);
  });
  table.append(body);
  document.getElementById('grid-place').replaceChildren(table);
}

function updateGrid() {
  const key = JSON.stringify([fleet.systems.map((s) => s.address), fleet.bases, fleet.readOnly]);
  if (key !== gridKey) {
    gridKey = key;
    buildGrid();
  }
  for (const system of fleet.systems) {
    const th = document.querySelector(`th.system[data-address="${CSS.escape(system.address)}"]`);
    th.classList.toggle('not-answering', !system.answered);
    th.querySelector('.system-name').textContent =
      system.name === system.address ? system.address : `${system.name} (${system.address})`;
    th.querySelector('.system-state').textContent = system.answered ? '' :
      `${wordOf(system.failure || 'no-answer')}${system.failingSince ? ' since ' + timeText(system.failingSince) : ''}`;
    for (const base of fleet.bases) {
      const td = document.querySelector(
        `td.cell[data-address="${CSS.escape(system.address)}"][data-base="${CSS.escape(base)}"]`);
      const cell = cellOf(system, base);
      td.dataset.state = cell.state;
      td.querySelector('.word').textContent = wordOf(cell.state);
      td.querySelector('.since').textContent = cell.since ?
        `${cell.sinceFirstLook ? 'seen since' : 'since'} ${timeText(cell.since)}` : '';
      td.querySelector('.cell-open').setAttribute('aria-label',
        `${base} on ${system.name}: ${wordOf(cell.state)}`);
      const box = td.querySelector('.cell-select');
      if (box) {
        box.disabled = cell.state === 'none';
        box.checked = selected.has(keyOf(system.address, base));
      }
      td.classList.toggle('selected', selected.has(keyOf(system.address, base)));
    }
  }
}

// Arrow keys move within the grid; Space selects.
function onCellKey(event, row, column) {
  const moves = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] };
  if (event.key === ' ' && !fleet.readOnly) {
    event.preventDefault();
    const td = event.target.closest('td');
    const box = td.querySelector('.cell-select');
    if (box && !box.disabled) toggle(td.dataset.address, td.dataset.base, !box.checked);
    return;
  }
  const move = moves[event.key];
  if (!move) return;
  event.preventDefault();
  const target = document.querySelector(
    `.cell-open[data-row="${row + move[0]}"][data-column="${column + move[1]}"]`);
  if (target) target.focus();
}

function toggle(address, base, on) {
  const key = keyOf(address, base);
  if (on) selected.set(key, { address, base }); else selected.delete(key);
  updateSelection();
  updateGrid();
}

function updateSelection() {
  const count = selected.size;
  document.getElementById('selection-count').textContent =
    count === 0 ? 'No base selected' : `${count} base${count === 1 ? '' : 's'} selected`;
  for (const button of document.querySelectorAll('#toolbar button')) button.disabled = count === 0;
}

function choose(address, base) {
  chosen = { address, base };
  showDetails();
  document.getElementById('details').hidden = false;
}

function addDetail(list, label, value) {
  list.append(el('dt', { text: label }), el('dd', { text: value }));
}

function showDetails() {
  if (!chosen || !fleet) return;
  const system = fleet.systems.find((s) => s.address === chosen.address);
  if (!system) return;
  const cell = cellOf(system, chosen.base);
  document.getElementById('details-title').textContent = `${chosen.base} on ${system.name}`;
  const list = document.getElementById('details-list');
  list.replaceChildren();
  addDetail(list, 'State', wordOf(cell.state));
  if (cell.since) addDetail(list, cell.sinceFirstLook ? 'Seen since' : 'Since', new Date(cell.since).toLocaleString());
  if (cell.pids) addDetail(list, 'Processes', cell.pids.length ? cell.pids.join(', ') : 'none');
  for (const [name, value] of Object.entries(cell.details || {})) {
    addDetail(list, detailLabels[name] || name, typeof value === 'object' ? JSON.stringify(value) : String(value));
  }
  if (!system.answered) addDetail(list, 'System', `not answering (${wordOf(system.failure || 'no-answer')})`);
  const outcome = cell.outcome;
  if (outcome) {
    const dd = el('dd', { class: `outcome ${outcome.ok ? 'done' : 'failed'}`,
      text: `${outcome.action}: ${outcome.ok ? 'done' : 'failed'} (${outcome.text}) at ${timeText(outcome.at)}` });
    list.append(el('dt', { text: 'Last action' }), dd);
  }
  document.getElementById('details-actions').hidden = fleet.readOnly || cell.state === 'none';
}

function ask(action, targets) {
  pending = { action, targets };
  document.getElementById('confirm-title').textContent =
    `${action[0].toUpperCase()}${action.slice(1)} ${targets.length} base${targets.length === 1 ? '' : 's'}?`;
  document.getElementById('confirm-targets').replaceChildren(
    ...targets.map((t) => el('li', { text: `${t.base} on ${t.address}` })));
  document.getElementById('reason').value = '';
  const dialog = document.getElementById('confirm');
  // Escape leaves the last answer in place: none until a button gives one.
  dialog.returnValue = '';
  dialog.showModal();
  document.getElementById('reason').focus();
}

async function act(action, targets, reason) {
  const list = document.getElementById('outcomes');
  const waiting = el('li', { text: `${action} of ${targets.length} base(s): sent…` });
  list.prepend(waiting);
  let answer;
  try {
    const response = await api('/api/actions', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ action, targets, reason }),
    });
    answer = await response.json();
    if (!response.ok) throw new Error(answer.error || response.statusText);
  } catch (error) {
    waiting.className = 'failed';
    waiting.textContent = `${action}: refused by the console: ${error.message}`;
    return;
  }
  waiting.remove();
  for (const outcome of answer.outcomes) {
    list.prepend(el('li', { class: outcome.ok ? 'done' : 'failed', 'data-base': outcome.base,
      'data-address': outcome.address,
      text: `${timeText(outcome.at)} ${outcome.action} ${outcome.base} on ${outcome.address}: ` +
        `${outcome.ok ? 'done' : 'failed'}: ${outcome.text}` }));
  }
  await poll();
}

async function poll() {
  const status = document.getElementById('status');
  try {
    const response = await api('/api/fleet');
    if (!response.ok) throw new Error((await response.json()).error || response.statusText);
    fleet = await response.json();
    status.classList.remove('stale');
    status.textContent = `${fleet.readOnly ? 'Read-only. ' : ''}` +
      (fleet.refreshes ? `Fleet asked at ${timeText(fleet.refreshed)} in ${Math.round(fleet.refreshMs)} ms.` : 'Asking the fleet…');
    document.getElementById('toolbar').hidden = fleet.readOnly;
    if (fleet.refreshes) updateGrid();
    showDetails();
  } catch (error) {
    status.classList.add('stale');
    status.textContent = `The console does not answer: ${error.message}`;
  }
}

document.addEventListener('DOMContentLoaded', () => {
  for (const button of document.querySelectorAll('#details-actions button')) {
    button.addEventListener('click', () => chosen && ask(button.dataset.action, [chosen]));
  }
  for (const button of document.querySelectorAll('#toolbar [data-selection-action]')) {
    button.addEventListener('click', () => ask(button.dataset.selectionAction, [...selected.values()]));
  }
  document.getElementById('clear-selection').addEventListener('click', () => {
    selected.clear();
    updateSelection();
    updateGrid();
  });
  const dialog = document.getElementById('confirm');
  dialog.addEventListener('close', () => {
    const confirmed = dialog.returnValue === 'ok' && pending;
    const request = pending;
    pending = null;
    if (confirmed) act(request.action, request.targets, document.getElementById('reason').value);
  });
  poll();
  setInterval(poll, pollMs);
});
