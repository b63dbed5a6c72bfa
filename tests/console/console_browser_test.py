#!/usr/bin/env python3
"""talven-console in headless Chromium against a real nats-server and two
agents on loopback, each with its own signing key; the console speaks with
the operator's key, which the agents' rules allow on "web" and "cache" only.
"""
import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

ENV = os.environ
SYSTEMS = [("SYS1", "TCP::sys1"), ("SYS2", "TCP::sys2")]
# Every wait is bounded: the page polls every second, the console asks the
# fleet every 300 ms.
WAIT = 15


def toml(text):
    return json.dumps(text)


def wait_until(predicate, what, timeout=WAIT):
    """`what` names the wait, or is called for the message when it fails."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + (what() if callable(what) else what))


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Process:
    """A child with its output in files; ended and waited for by stop()."""

    def __init__(self, args, directory, name, env=None):
        self.out_path = directory / f"{name}.out"
        self.err_path = directory / f"{name}.err"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.popen = subprocess.Popen(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                          cwd=directory, env=env)

    def out(self):
        return self.out_path.read_text(errors="replace")

    def err(self):
        return self.err_path.read_text(errors="replace")

    def stop(self):
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()


class ConsoleBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = []
        # Every base process seen, killed with its group at the end: the
        # agents leave their bases running when they stop.
        cls.seen_pids = set()
        cls.scratch_dir = tempfile.TemporaryDirectory(prefix="console-test-")
        cls.scratch = Path(cls.scratch_dir.name)
        try:
            cls.start_fleet()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_fleet(cls):
        scratch = cls.scratch
        cls.nats = subprocess.Popen([ENV["NATS_SERVER_RUN"]], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        cls.stack.append(cls.stop_nats)
        url = cls.nats.stdout.readline().strip()
        assert url.startswith("nats://"), "nats_server_run gave no URL"

        def keygen(name):
            line = subprocess.run([ENV["KEYGEN"], str(scratch / f"{name}.key"), name],
                                  check=True, capture_output=True, text=True).stdout.split()
            return line[0] + " " + line[1]

        operator = keygen("operator")
        known = ""
        cls.agents = {}
        for system, address in SYSTEMS:
            name = system.lower()
            home = scratch / name
            (home / "state").mkdir(parents=True)
            public = keygen(f"{name}-agent")
            os.replace(scratch / f"{name}-agent.key", home / "agent.key")
            known += f"{system},{address} {public}\n"
            (home / "authorized_keys").write_text(f"{operator} operator\n")
            bases = "".join(
                f'[[base]]\nname = "{base}"\nbackend = "process"\n[[base.process]]\n'
                f'command = ["/bin/sh", "-c", "exec sleep 120"]\ndirectory = "/"\n'
                for base in ("web", "db", "cache"))
            (home / "agent.toml").write_text(
                f"state_directory = {toml(str(home / 'state'))}\n"
                f"log_directory = {toml(str(home / 'log'))}\n"
                # The test's server has no users: the signatures authenticate.
                "allow_unauthenticated = true\n"
                f"[messaging]\nservers = [{toml(url)}]\nconnect_timeout_ms = 2000\n"
                "clock_skew_ms = 100\n"
                f"[messaging.system]\nname = {toml(system)}\naddresses = [{toml(address)}]\n"
                "default_addresses = false\n"
                '[messaging.signing]\nkey_file = "agent.key"\nauthorized_keys = "authorized_keys"\n'
                '[[authorization.rule]]\nwho = ["operator"]\ncommands = ["*"]\n'
                'bases = ["web", "cache"]\n'
                '[[authorization.rule]]\nwho = ["operator"]\ncommands = ["status"]\nbases = ["*"]\n'
                + bases)
            os.chmod(home / "authorized_keys", 0o644)
            agent = Process([ENV["SVCAGENTD"], "--config", str(home / "agent.toml")], home, "agent")
            cls.agents[system] = agent
            cls.stack.append(agent.stop)
        (scratch / "known_systems").write_text(known)
        os.chmod(scratch / "known_systems", 0o644)
        cls.config = scratch / "operator.toml"
        cls.config.write_text(
            f"servers = [{toml(url)}]\n"
            '[system]\nname = "STATION"\naddresses = ["TCP::station"]\ndefault_addresses = false\n'
            '[signing]\nkey_file = "operator.key"\nknown_systems = "known_systems"\n')
        for system, agent in cls.agents.items():
            wait_until(lambda a=agent: "svcagentd: started:" in a.err(),
                       lambda a=agent, s=system: f"agent {s}:\n{a.err()}")
        # The agents refuse what was signed before they started, allowing
        # for the clocks (100 ms).
        time.sleep(0.3)
        cls.env = dict(ENV, WTLIPC_CONFIG=str(cls.config))
        for _, address in SYSTEMS:
            subprocess.run([ENV["SVCUP"], f"/N:{address}", "/BASE:web", "/BATCH"], env=cls.env,
                           cwd=scratch, check=True, timeout=30)
        fleet = scratch / "fleet"
        fleet.write_text("# the test's systems\n" + "".join(a + "\n" for _, a in SYSTEMS))
        cls.console = cls.start_console("console", [])
        cls.read_only = cls.start_console("readonly", ["--read-only"])

        options = webdriver.ChromeOptions()
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-dev-shm-usage", "--window-size=1280,900"):
            options.add_argument(argument)
        cls.driver = webdriver.Chrome(service=Service(ENV["CHROMEDRIVER"]), options=options)
        cls.stack.append(cls.driver.quit)

    @classmethod
    def start_console(cls, name, extra):
        process = Process([ENV["CONSOLE"], "--fleet", str(cls.scratch / "fleet"), "--port", "0",
                           "--interval", "300", "--wait", "2000"] + extra, cls.scratch, name,
                          env=cls.env)
        cls.stack.append(process.stop)
        found = wait_until(lambda: re.search(r"(http://127\.0\.0\.1:\d+)/\?token=([0-9a-f]{64})",
                                             process.out()), f"the {name}'s address")
        process.base, process.token = found.group(1), found.group(2)
        return process

    @classmethod
    def stop_nats(cls):
        cls.nats.stdin.close()
        cls.nats.wait(timeout=20)

    @classmethod
    def kill_bases(cls):
        for pid in cls.seen_pids:
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass

    @classmethod
    def tearDownClass(cls):
        cls.kill_bases()
        for stop in reversed(cls.stack):
            try:
                stop()
            except Exception as error:  # every part is stopped, whatever one does
                print("teardown:", error)
        cls.scratch_dir.cleanup()

    # Helpers.
    def http(self, console, path, token=None, body=None):
        request = urllib.request.Request(console.base + path, data=body,
                                         method="POST" if body is not None else "GET")
        if token:
            request.add_header("X-Console-Token", token)
        if body is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                return response.status, response.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def open_page(self, console):
        self.driver.get(f"{console.base}/?token={console.token}")
        wait_until(lambda: self.driver.find_elements(By.CSS_SELECTOR, "td.cell[data-state]"),
                   "the grid")

    def cell(self, address, base):
        return self.driver.find_element(
            By.CSS_SELECTOR, f'td.cell[data-address="{address}"][data-base="{base}"]')

    def state(self, address, base):
        return self.cell(address, base).get_attribute("data-state")

    def wait_state(self, address, base, state):
        wait_until(lambda: self.state(address, base) == state, f"{base} on {address} {state}")

    def pids(self, address, base):
        status, body = self.http(self.console, "/api/fleet", self.console.token)
        self.assertEqual(status, 200)
        system = next(s for s in json.loads(body)["systems"] if s["address"] == address)
        pids = next(b for b in system["bases"] if b["base"] == base)["pids"]
        self.seen_pids.update(pids)
        return pids

    def confirm(self, reason):
        dialog = self.driver.find_element(By.ID, "confirm")
        wait_until(dialog.is_displayed, "the confirmation")
        self.driver.find_element(By.ID, "reason").send_keys(reason)
        self.driver.find_element(By.ID, "confirm-ok").click()

    def act_on_cell(self, address, base, action, reason=""):
        self.cell(address, base).find_element(By.CSS_SELECTOR, ".cell-open").click()
        self.driver.find_element(By.CSS_SELECTOR, f'#details-actions [data-action="{action}"]').click()
        self.confirm(reason)

    # The cases, in this order: the last one stops an agent.
    def test_1_requests_without_the_token_are_refused(self):
        for token in (None, "0" * 64, self.console.token[:-1]):
            self.assertEqual(self.http(self.console, "/", token)[0], 403, token)
            self.assertEqual(self.http(self.console, "/api/fleet", token)[0], 403, token)
            body = json.dumps({"action": "stop", "targets": [{"address": "TCP::sys1",
                                                              "base": "web"}]}).encode()
            self.assertEqual(self.http(self.console, "/api/actions", token, body)[0], 403, token)
        self.assertEqual(self.http(self.console, f"/?token={self.console.token}")[0], 200)
        self.assertTrue(all(alive(p) for p in self.pids("TCP::sys1", "web")))

    def test_2_grid_shows_every_base_as_its_processes_run(self):
        self.open_page(self.console)
        for _, address in SYSTEMS:
            self.wait_state(address, "web", "running")
            for base in ("db", "cache"):
                self.assertEqual(self.state(address, base), "stopped")
                self.assertEqual(self.pids(address, base), [])
            pids = self.pids(address, "web")
            self.assertTrue(pids and all(alive(p) for p in pids), pids)
            self.assertIn("RUNNING", self.cell(address, "web").text.upper())

    def test_3_stop_from_the_page_stops_the_processes(self):
        self.open_page(self.console)
        pids = self.pids("TCP::sys1", "web")
        self.act_on_cell("TCP::sys1", "web", "stop", "maintenance window")
        self.wait_state("TCP::sys1", "web", "stopped")
        self.assertIn("STOPPED", self.cell("TCP::sys1", "web").text.upper())
        wait_until(lambda: not any(alive(p) for p in pids), "the processes to end")
        agent = self.agents["SYS1"]
        wait_until(lambda: 'by="operator" auth=verified command=stop base="web" rc=0' in agent.err(),
                   "the audit line")
        self.assertRegex(self.console.err(),
                         r'action=stop system="TCP::sys1" base="web" ok=1 rc=0 .*'
                         r'reason="maintenance window"')
        self.assertEqual(self.state("TCP::sys2", "web"), "running")

    def test_4_a_refused_action_shows_the_agents_reason(self):
        self.open_page(self.console)
        self.act_on_cell("TCP::sys2", "db", "start")
        outcome = wait_until(lambda: self.driver.find_elements(
            By.CSS_SELECTOR, '#outcomes li.failed[data-base="db"]'), "the refusal")
        self.assertIn("operator may not start db", outcome[0].text)
        self.assertEqual(self.state("TCP::sys2", "db"), "stopped")

    def test_5_a_selection_is_started_with_the_keyboard(self):
        self.open_page(self.console)
        for _, address in SYSTEMS:
            button = self.cell(address, "cache").find_element(By.CSS_SELECTOR, ".cell-open")
            button.send_keys(Keys.SPACE)
        self.assertIn("2 bases", self.driver.find_element(By.ID, "selection-count").text)
        start = self.driver.find_element(By.CSS_SELECTOR, '[data-selection-action="start"]')
        start.send_keys(Keys.ENTER)
        self.confirm("two at once")
        for _, address in SYSTEMS:
            self.wait_state(address, "cache", "running")
            self.assertTrue(all(alive(p) for p in self.pids(address, "cache")))

    def test_6_read_only_has_no_action_controls_and_refuses_actions(self):
        self.open_page(self.read_only)
        self.wait_state("TCP::sys1", "cache", "running")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, ".cell-select"), [])
        self.assertFalse(self.driver.find_element(By.ID, "toolbar").is_displayed())
        self.cell("TCP::sys2", "web").find_element(By.CSS_SELECTOR, ".cell-open").click()
        self.assertFalse(self.driver.find_element(By.ID, "details-actions").is_displayed())
        body = json.dumps({"action": "stop", "targets": [{"address": "TCP::sys2",
                                                          "base": "web"}]}).encode()
        status, answer = self.http(self.read_only, "/api/actions", self.read_only.token, body)
        self.assertEqual(status, 403)
        self.assertIn("read-only", json.loads(answer)["error"])
        self.assertTrue(all(alive(p) for p in self.pids("TCP::sys2", "web")))

    def test_7_a_stopped_agent_shows_as_not_answering(self):
        self.open_page(self.console)
        for _, address in SYSTEMS:
            for base in ("web", "cache"):
                self.pids(address, base)
        self.agents["SYS2"].stop()
        for base in ("web", "db", "cache"):
            self.wait_state("TCP::sys2", base, "no-answer")
        row = self.driver.find_element(By.CSS_SELECTOR, 'th.system[data-address="TCP::sys2"]')
        self.assertIn("not answering", row.text)
        self.assertEqual(self.state("TCP::sys1", "cache"), "running")
        # A known state for the README: one system down, each state shown.
        self.cell("TCP::sys1", "web").find_element(By.CSS_SELECTOR, ".cell-open").click()
        self.driver.save_screenshot(ENV["SCREENSHOT"])


if __name__ == "__main__":
    unittest.main()
