// The operating-system services the programs need, behind one portable
// interface. Each platform has its own backend (posix/, win/) chosen by the
// build; no platform types appear here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// ---------------------------------------------------------------------------
// Loaded modules (the program itself and dynamic libraries).

using ModuleHandle = void*;

// Loads a module by file name. A name ending in ".DLL" (any case) is looked
// for first in the directory of the running program. Null on failure.
ModuleHandle LoadModule(const char* fileName);
// The exported entry of that name, or null.
void* ModuleEntry(ModuleHandle module, const char* entryName);
bool FreeModule(ModuleHandle module);
// The running program's own module (never null).
ModuleHandle ProgramModule();
// The module of that file name if it is already loaded; never loads it.
ModuleHandle FindLoadedModule(const char* fileName);
// Copies the module's full path, zero-terminated, into buffer. Returns the
// number of characters without the terminator; 0 on failure; `size` when the
// path did not fit (the buffer then holds a cut, terminated path).
uint32_t ModuleFileName(ModuleHandle module, char* buffer, uint32_t size);
// Sets the process error mode and returns the previous one.
uint32_t SetSystemErrorMode(uint32_t mode);

// ---------------------------------------------------------------------------
// Kernel objects: an owned, recursive mutex and an event.

using ObjectHandle = void*;

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult : uint32_t {
  Signalled = 0x000,
  Abandoned = 0x080,  // a mutex whose owner thread ended while holding it
  Timeout = 0x102,
  Failed = 0xFFFFFFFFu,
};

// Null on failure.
ObjectHandle CreateMutexObject(bool initiallyOwned);
ObjectHandle CreateEventObject(bool manualReset, bool initiallySignalled);
// Fails and changes nothing when the calling thread does not own the mutex.
bool ReleaseMutexObject(ObjectHandle mutex);
bool SetEventObject(ObjectHandle event);
bool ResetEventObject(ObjectHandle event);
WaitResult WaitForObject(ObjectHandle object, uint32_t milliseconds);
bool CloseObject(ObjectHandle object);

// ---------------------------------------------------------------------------
// Threads, their message queues and the tick count.

// One message retrieved from a thread's queue (a Win32 MSG without its type).
struct ThreadMessage {
  void* window = nullptr;
  uint32_t id = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  uint32_t time = 0;
  int32_t x = 0;
  int32_t y = 0;
};

// Also gives the calling thread its message queue, so that a thread that
// records its id for a later wake-up can be posted to from then on.
uint32_t CurrentThreadId();
// Posts to the queue of any live thread of the process. A thread has a queue
// from its first use of CurrentThreadId or the message calls until it ends;
// posting to any other thread id fails.
bool PostThreadMessageTo(uint32_t threadId, uint32_t id, uintptr_t wParam, intptr_t lParam);
// Blocks until the calling thread's queue yields a message. Returns 1 for a
// message, 0 for the quit message, -1 on failure.
int GetThreadMessage(ThreadMessage& message);
// Queues the quit message; it is retrieved after the messages already queued.
void PostQuit(int exitCode);
void TranslateThreadMessage(const ThreadMessage& message);
void DispatchThreadMessage(const ThreadMessage& message);

// Milliseconds of a monotonic clock, wrapping at 2^32.
uint32_t TickCount();

// ---------------------------------------------------------------------------
// The process command line and global atoms.

// The process's command line in the ANSI code page (on Windows the wide
// command line converted with WC_COMPOSITECHECK | WC_DEFAULTCHAR). Empty when
// it cannot be read or converted.
std::optional<std::string> AnsiCommandLine();

// Global string atoms, shared by the processes of one user; names compare
// without regard to case. 0 on failure.
uint16_t AddGlobalAtom(const char* name);
// Copies the atom's name, zero-terminated and cut to fit, into buffer; returns
// the number of characters copied, 0 when there is no such atom.
uint32_t GlobalAtomName(uint16_t atom, char* buffer, uint32_t size);
bool DeleteGlobalAtom(uint16_t atom);

// ---------------------------------------------------------------------------
// Files (the old 16-bit style calls used for response files).

using FileHandle = intptr_t;
inline constexpr FileHandle kInvalidFile = -1;

enum class SeekOrigin { Begin = 0, Current = 1, End = 2 };

// Opens for reading while denying others write access. kInvalidFile on failure.
FileHandle OpenFileForRead(const char* path);
// New position, or -1 on failure.
long SeekFile(FileHandle file, long offset, SeekOrigin origin);
// Bytes read, or -1 on failure.
long ReadFromFile(FileHandle file, void* buffer, long count);
void CloseFile(FileHandle file);

// Writes contents as the file of that name (no directory part) in the running
// program's directory, whatever the length of its path: into a new temporary
// file there, then renamed over the old name. A link at that name is
// replaced, never followed; a reader sees the old content or the new one
// whole, and a write that fails leaves the old content. False when nothing
// was replaced.
bool ReplaceFileBesideProgram(const char* fileName, std::string_view contents);
// The same in the given directory.
bool ReplaceFileInDirectory(const std::string& directory, const char* fileName,
                            std::string_view contents);
// Removes the file of that name (no directory part) from the directory, the
// program's own when it is empty; true when no file of that name is left.
bool RemoveFileInDirectory(const std::string& directory, const char* fileName);

// ---------------------------------------------------------------------------
// Directories and the environment.

// The separator appended to directories: '\\' on Windows, '/' elsewhere.
char DirectorySeparator();
// Whether the directory text is a root that already ends in its separator
// ("C:\" on Windows, "/" elsewhere) and so gets no second one.
bool IsRootDirectory(const std::string& directory);
// Whether the character separates the directory from the file name in a
// program's path ('/', '\\' and ':' on Windows; '/' elsewhere).
bool IsProgramPathSeparator(char c);
// Makes the drive named by the directory's first character current. Without
// drives this does nothing and succeeds.
bool SelectDriveOf(const std::string& directory);
std::optional<std::string> CurrentDirectory();
bool ChangeDirectory(const char* directory);
std::optional<std::string> EnvironmentValue(const char* name);

// ---------------------------------------------------------------------------
// User interface and resources.

inline constexpr uint32_t kMessageBoxStopIcon = 0x10;
inline constexpr int kIdOk = 1;

// Shows a modal box with an OK button; returns the button pressed.
int ShowMessageBox(const char* text, const char* caption, uint32_t style);
// Copies the text of string id from the module's string table (a null module
// means the program's own) into buffer, cut to size - 1 characters and
// zero-terminated; returns the number of characters copied, 0 when the id has
// no text.
int LoadResourceString(ModuleHandle module, uint32_t id, char* buffer, int size);

}  // namespace platform
