// A fake image editor for the plug-in: a FormatRecord with every suite the
// plug-in may call (handles over GlobalAlloc, buffers, scripting
// descriptors that log their calls), the file as a real temporary file
// opened with _lopen, and advanceState collecting the rows it is given.
// Dialogs and message boxes are answered from a thread timer after a WH_CBT
// hook has seen them; each is recorded with its texts and owner.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "conversion_dialog.h"
#include "plugin/host_interface.h"
#include "resource_ids.h"
#include "tests/host/host_support.h"

namespace host {

using namespace kestrove::plugin;

// ---------------------------------------------------------------------------
// Handles: a host-side record per handle over GlobalAlloc memory. With
// `moving` set, locking an unlocked handle moves its bytes to a new block and
// spoils the old one, as a host that compacts memory may.
struct FakeHandle {
  // Tells two handles apart even when the second is allocated at the address of a deleted first
  // one.
  int id = 0;  // never reused, unlike addresses
  HGLOBAL memory = nullptr;
  // The size that was asked for; the memory block behind it is one byte larger.
  int32_t size = 0;
  // Kept in step with the GlobalLock count of the block, so disposal knows how many locks to undo.
  int locks = 0;
};

// Shared by all fake handle procs and by all tests in the process. Nothing here resets it, so a
// test compares counts before and after and puts back each flag it sets.
struct HandleLog {
  int created = 0;
  int disposed = 0;
  int bad_calls = 0;  // calls on a handle that is not live
  bool moving = false;
  bool fail_new = false;
  bool fail_lock = false;
  // Answers whether a pointer from the plug-in is a handle at all; live_ids answers whether one
  // particular handle still exists, which an address cannot tell after reuse.
  std::set<FakeHandle*> live;
  std::set<int> live_ids;
  int next_id = 1;

  bool is_live(int id) const { return live_ids.count(id) != 0; }
};

inline HandleLog& handle_log() {
  static HandleLog log;
  return log;
}

// The Handle given out is really a pointer to the FakeHandle, so callers reach the bytes through
// the lock proc and not by dereferencing it.
inline Handle KESTROVE_HOST_CALL fake_new_handle(int32_t size) {
  if (handle_log().fail_new || size < 0) return nullptr;
  auto* h = new FakeHandle;
  // The extra byte keeps a handle of size 0 lockable: GlobalAlloc with GMEM_MOVEABLE and no bytes
  // yields a discarded block, for which GlobalLock returns null.
  h->memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<SIZE_T>(size) + 1);
  h->size = size;
  h->id = handle_log().next_id++;
  handle_log().created++;
  handle_log().live.insert(h);
  handle_log().live_ids.insert(h->id);
  return reinterpret_cast<Handle>(h);
}

// Looks the pointer up in the live set before anything reads through it, so a disposed or invented
// handle is counted as a bad call and not dereferenced.
inline FakeHandle* live_handle(Handle h) {
  auto* f = reinterpret_cast<FakeHandle*>(h);
  if (!handle_log().live.count(f)) {
    handle_log().bad_calls++;
    return nullptr;
  }
  return f;
}

// Accepts a handle that is still locked: the remaining locks are undone before the block is freed.
inline void KESTROVE_HOST_CALL fake_dispose_handle(Handle h) {
  FakeHandle* f = live_handle(h);
  if (!f) return;
  while (f->locks-- > 0) GlobalUnlock(f->memory);
  GlobalFree(f->memory);
  // Both sets must be updated before the delete, since the id is read from the object itself.
  handle_log().live.erase(f);
  handle_log().live_ids.erase(f->id);
  handle_log().disposed++;
  delete f;
}

// A handle that is not live gives 0, the same answer as an empty one; bad_calls tells the two
// apart.
inline int32_t KESTROVE_HOST_CALL fake_handle_size(Handle h) {
  FakeHandle* f = live_handle(h);
  return f ? f->size : 0;
}

inline OSErr KESTROVE_HOST_CALL fake_set_handle_size(Handle h, int32_t size) {
  FakeHandle* f = live_handle(h);
  // Refused while locked, because reallocation may move the block and leave the caller's pointer
  // dangling.
  if (!f || f->locks) return kMemFullErr;
  HGLOBAL m = GlobalReAlloc(f->memory, static_cast<SIZE_T>(size) + 1, GMEM_MOVEABLE | GMEM_ZEROINIT);
  // When GlobalReAlloc fails the old block stays valid, so the handle keeps its memory and size.
  if (!m) return kMemFullErr;
  f->memory = m;
  f->size = size;
  return kNoErr;
}

// The Boolean is ignored: whether the block moves depends on the log's moving flag and on no lock
// being held.
inline char* KESTROVE_HOST_CALL fake_lock_handle(Handle h, Boolean) {
  FakeHandle* f = live_handle(h);
  if (!f || handle_log().fail_lock) return nullptr;
  // Moves only on the first lock. With a lock already held, a pointer is in use and the bytes have
  // to stay where they are.
  if (f->locks == 0 && handle_log().moving) {
    HGLOBAL moved = GlobalAlloc(GMEM_MOVEABLE, static_cast<SIZE_T>(f->size) + 1);
    void* to = GlobalLock(moved);
    void* from = GlobalLock(f->memory);
    std::memcpy(to, from, static_cast<size_t>(f->size));
    // Overwritten before it is freed, so code that kept a pointer from an earlier lock does not go
    // on finding the old bytes intact.
    std::memset(from, 0xA5, static_cast<size_t>(f->size));
    GlobalUnlock(moved);
    GlobalUnlock(f->memory);
    GlobalFree(f->memory);
    f->memory = moved;
  }
  // Nested locks are allowed, and each needs its own unlock before the handle can be resized or
  // moved.
  f->locks++;
  return static_cast<char*>(GlobalLock(f->memory));
}

inline void KESTROVE_HOST_CALL fake_unlock_handle(Handle h) {
  FakeHandle* f = live_handle(h);
  if (!f) return;
  // One unlock too many counts as a bad call and goes no further, so the count never drops below
  // zero here.
  if (f->locks == 0) {
    handle_log().bad_calls++;
    return;
  }
  f->locks--;
  GlobalUnlock(f->memory);
}

inline void KESTROVE_HOST_CALL fake_recover_space(int32_t) {}

// Buffer procs: required of the host, never called by the plug-in.
inline int& buffer_calls() {
  static int n = 0;
  return n;
}
// Each buffer proc adds to the same counter, so a test can show with one number that none was
// used. Allocation also fails, which leaves a caller no buffer to work with.
inline OSErr KESTROVE_HOST_CALL fake_allocate_buffer(int32_t, BufferID* b) {
  buffer_calls()++;
  *b = nullptr;
  return kMemFullErr;
}
// The comma operator counts the call first and then returns null.
inline char* KESTROVE_HOST_CALL fake_lock_buffer(BufferID, Boolean) { return buffer_calls()++, nullptr; }
inline void KESTROVE_HOST_CALL fake_unlock_buffer(BufferID) { buffer_calls()++; }
inline void KESTROVE_HOST_CALL fake_free_buffer(BufferID) { buffer_calls()++; }
inline int32_t KESTROVE_HOST_CALL fake_buffer_space() { return buffer_calls()++, 0; }

// ---------------------------------------------------------------------------
// Scripting descriptors: the reader serves `keys`; every call is logged.
struct DescriptorKey {
  DescriptorKeyID key;
  DescType type;
  // Serves both getters: fake_get_integer returns it as it is, fake_get_enumerated casts it to a
  // DescType.
  int32_t value;
};

struct DescriptorLog {
  std::vector<DescriptorKey> keys;
  // Index of the key getKey serves next. The value getters therefore read the entry at next - 1,
  // the key last handed out.
  size_t next = 0;
  bool reader_open = false;
  bool writer_open = false;
  // What closeRead returns after a proper close; a test sets it to an error to play a host that
  // reports trouble at the end.
  OSErr close_status = kNoErr;
  std::vector<std::string> calls;
  Handle written = nullptr;  // what the last writer closed into
};

// The FakeHost constructor replaces the contents with a fresh log, so a test has to fill in its
// keys after it has made the host.
inline DescriptorLog& descriptor_log() {
  static DescriptorLog log;
  return log;
}

// The tokens are addresses of two different log members, used just for comparison. They stay the
// same when the log is reset, because assignment does not move the static object.
inline PIReadDescriptor reader_token() { return reinterpret_cast<PIReadDescriptor>(&descriptor_log().keys); }
inline PIWriteDescriptor writer_token() { return reinterpret_cast<PIWriteDescriptor>(&descriptor_log().calls); }

inline PIReadDescriptor KESTROVE_HOST_CALL fake_open_read(PIDescriptorHandle descriptor, const DescriptorKeyID* keys) {
  DescriptorLog& d = descriptor_log();
  // A key list that begins with the terminating 0 is logged as empty; a null list is logged like
  // one with keys.
  d.calls.push_back(keys && keys[0] == 0 ? "openRead(empty)" : "openRead(keys)");
  // Without a descriptor the call is logged but no reader opens, and reader_open keeps its value.
  if (!descriptor) return nullptr;
  d.next = 0;
  d.reader_open = true;
  return reader_token();
}
inline OSErr KESTROVE_HOST_CALL fake_close_read(PIReadDescriptor r) {
  DescriptorLog& d = descriptor_log();
  d.calls.push_back("closeRead");
  // A foreign token or a second close is an error and changes nothing but the call log.
  if (r != reader_token() || !d.reader_open) return kFormatBadParameters;
  d.reader_open = false;
  return d.close_status;
}
// Hands out the keys in order and returns 0 at the end: with two keys the first two calls return 1
// and the third 0. The last parameter is left unwritten.
inline Boolean KESTROVE_HOST_CALL fake_get_key(PIReadDescriptor r, DescriptorKeyID* key, DescType* type, int32_t*) {
  DescriptorLog& d = descriptor_log();
  d.calls.push_back("getKey");
  if (r != reader_token() || !d.reader_open || d.next >= d.keys.size()) return 0;
  *key = d.keys[d.next].key;
  *type = d.keys[d.next].type;
  d.next++;
  return 1;
}
inline OSErr KESTROVE_HOST_CALL fake_get_integer(PIReadDescriptor, int32_t* v) {
  DescriptorLog& d = descriptor_log();
  d.calls.push_back("getInteger");
  *v = d.next ? d.keys[d.next - 1].value : 0;
  return kNoErr;
}
inline OSErr KESTROVE_HOST_CALL fake_get_enumerated(PIReadDescriptor, DescType* v) {
  DescriptorLog& d = descriptor_log();
  d.calls.push_back("getEnumerated");
  *v = d.next ? static_cast<DescType>(d.keys[d.next - 1].value) : 0;
  return kNoErr;
}
inline PIWriteDescriptor KESTROVE_HOST_CALL fake_open_write() {
  descriptor_log().calls.push_back("openWrite");
  descriptor_log().writer_open = true;
  return writer_token();
}
// A new 4-byte handle of zeros stands for the finished descriptor. The put procs keep no values,
// so a test can check which calls were made but not what they carried.
inline OSErr KESTROVE_HOST_CALL fake_close_write(PIWriteDescriptor w, PIDescriptorHandle* out) {
  DescriptorLog& d = descriptor_log();
  d.calls.push_back("closeWrite");
  if (w != writer_token() || !d.writer_open) return kFormatBadParameters;
  d.writer_open = false;
  *out = fake_new_handle(4);
  d.written = *out;
  return kNoErr;
}
inline OSErr KESTROVE_HOST_CALL fake_put_integer(PIWriteDescriptor, DescriptorKeyID, int32_t) {
  descriptor_log().calls.push_back("putInteger");
  return kNoErr;
}
inline OSErr KESTROVE_HOST_CALL fake_put_enumerated(PIWriteDescriptor, DescriptorKeyID, DescType, DescType) {
  descriptor_log().calls.push_back("putEnumerated");
  return kNoErr;
}
// Fills the suite slots that have no fake of their own. A call through one appears as "unused" in
// the log.
inline void KESTROVE_HOST_CALL fake_unused() { descriptor_log().calls.push_back("unused"); }

// ---------------------------------------------------------------------------
// The file: bytes written to a temporary file, opened for the plug-in.
class DataFork {
 public:
  explicit DataFork(const std::vector<uint8_t>& bytes) {
    char dir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, dir);
    char name[MAX_PATH] = {};
    // With 0 as the number, Windows picks a free name and creates the file, which the
    // CREATE_ALWAYS below then reopens and empties.
    GetTempFileNameA(dir, "kjp", 0, name);
    path_ = name;
    HANDLE f = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD put = 0;
    // For an empty vector nothing is written, which leaves a file of length zero.
    if (!bytes.empty()) WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
    // Closed before _lopen, because it was opened without sharing and a second open would fail.
    CloseHandle(f);
    file_ = _lopen(name, OF_READ);
  }
  ~DataFork() {
    // Closed before the delete, since Windows does not remove a file while this handle keeps it
    // open.
    if (file_ != HFILE_ERROR) _lclose(file_);
    DeleteFileA(path_.c_str());
  }
  // A copy would close the same handle and delete the same file a second time.
  DataFork(const DataFork&) = delete;
  DataFork& operator=(const DataFork&) = delete;
  HFILE file() const { return file_; }

 private:
  std::string path_;
  HFILE file_ = HFILE_ERROR;
};

// ---------------------------------------------------------------------------
// Windows the plug-in opens, as the host's user saw them.
struct SeenWindow {
  std::wstring caption;
  std::wstring text;  // message box text, or the conversion note's question
  HWND owner = nullptr;
  bool conversion_note = false;
  // Controls that share an id overwrite one another here, so the last one in the child order
  // remains.
  std::map<int, std::wstring> controls;  // id -> text, for dialogs
  HICON icon = nullptr;                  // a message box's icon
};

// What to do with the conversion note.
struct NoteAnswer {
  int command = IDYES;  // IDYES, IDNO or IDCANCEL
  // Set before the command is posted, so the box is already ticked when the dialog handles the
  // button.
  bool tick = false;
};

// Holds up to 2047 characters; longer text is cut there.
inline std::wstring wide_text(HWND w) {
  wchar_t buf[2048] = {};
  GetWindowTextW(w, buf, 2048);
  return buf;
}

// Writes a window's picture as a 24-bit BMP in the screenshot folder.
inline bool save_screenshot(HWND w, const std::string& name) {
  RECT r{};
  GetWindowRect(w, &r);
  const int width = r.right - r.left, height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  // A positive height makes the bitmap bottom-up, the row order BMP files use, so the bits can be
  // written out unchanged.
  bi.bmiHeader.biHeight = height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, bmp);
  // What the user sees of the window, copied from the screen once it has
  // painted (Wine's PrintWindow and WM_PRINT leave the controls out).
  RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
  const BOOL printed = BitBlt(dc, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  // GDI may still hold the copy in its batch; without the flush the bits read below could be
  // stale.
  GdiFlush();
  // BMP rows are padded to a multiple of 4 bytes: a width of 10 needs 30, and (30 + 3) & ~3 gives
  // 32.
  const DWORD row = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
  const DWORD image = row * static_cast<DWORD>(height);
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  // A 24-bit image has no palette, so the pixels follow the two headers directly.
  fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
  fh.bfSize = fh.bfOffBits + image;
  const std::string path = screenshot_dir() + "\\" + name;
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD put = 0;
  bool ok = printed && f != INVALID_HANDLE_VALUE;
  if (f != INVALID_HANDLE_VALUE) {
    ok = ok && WriteFile(f, &fh, sizeof fh, &put, nullptr) &&
         WriteFile(f, &bi.bmiHeader, sizeof bi.bmiHeader, &put, nullptr) && WriteFile(f, bits, image, &put, nullptr);
    CloseHandle(f);
  }
  // The bitmap has to leave the device context first, because GDI does not delete one that is
  // still selected.
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return ok;
}

// Answers every dialog and message box of this thread from a timer once it
// is up: message boxes with OK, the conversion note by `note`. Each window
// is recorded; `screenshot_prefix` names the pictures kept of them.
class Answerer {
 public:
  // Registers itself as the current answerer, because the timer callback is a static function
  // without a context pointer. One instance at a time can therefore be in use.
  Answerer() : hook_([this](HWND w) { seen_window(w); }) { self() = this; }
  ~Answerer() {
    if (timer_) KillTimer(nullptr, timer_);
    self() = nullptr;
  }
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

  NoteAnswer note;
  std::string screenshot_prefix;
  std::vector<SeenWindow> seen;

  int count_message_boxes() const {
    int n = 0;
    for (const SeenWindow& s : seen) n += s.conversion_note ? 0 : 1;
    return n;
  }
  int count_notes() const { return static_cast<int>(seen.size()) - count_message_boxes(); }

 private:
  static Answerer*& self() {
    static Answerer* a = nullptr;
    return a;
  }
  // Runs from the hook while the window is being activated, when its controls may not be ready. It
  // just queues the window and leaves reading and answering to the timer.
  void seen_window(HWND w) {
    if (class_name(w) != "#32770") return;
    // A window can be activated more than once before the timer fires; it is queued a single time.
    for (HWND p : pending_)
      if (p == w) return;
    pending_.push_back(w);
    // A thread timer has no window, and the modal loop of the dialog dispatches its messages, so
    // the callback runs even though the plug-in has not returned.
    if (!timer_) timer_ = SetTimer(nullptr, 0, 50, &Answerer::tick);
  }
  static void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
    Answerer* a = self();
    if (!a) return;
    std::vector<HWND> now;
    // Takes the whole list first, so a window queued while others are being answered goes into the
    // empty list and does not disturb the loop.
    now.swap(a->pending_);
    for (HWND w : now)
      if (IsWindow(w)) a->answer(w);
    // The timer keeps running if new windows arrived meanwhile; otherwise it stops, and the next
    // window starts another.
    if (a->pending_.empty() && a->timer_) {
      KillTimer(nullptr, a->timer_);
      a->timer_ = 0;
    }
  }
  void answer(HWND w) {
    SeenWindow s;
    s.caption = wide_text(w);
    s.owner = GetWindow(w, GW_OWNER);
    // The conversion note is recognised by its check box, which a message box does not have.
    s.conversion_note = GetDlgItem(w, IDC_HIDE_CONVERSION_NOTE) != nullptr;
    for (HWND c = GetWindow(w, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
      const int id = GetDlgCtrlID(c);
      const LONG style = GetWindowLongA(c, GWL_STYLE);
      // The icon is a static control too. It is taken as a handle and skipped, so that it cannot
      // affect the collected texts.
      if (class_name(c) == "Static" && (style & SS_TYPEMASK) == SS_ICON) {
        s.icon = reinterpret_cast<HICON>(SendMessageW(c, STM_GETICON, 0, 0));
        continue;
      }
      s.controls[id] = wide_text(c);
      // The last static with text wins. A message box has one such control, its message.
      if (class_name(c) == "Static" && !wide_text(c).empty()) s.text = wide_text(c);
    }
    // Taken before the window is added, so pictures are numbered from 0 and match the index in
    // seen.
    const int index = static_cast<int>(seen.size());
    if (!screenshot_prefix.empty()) save_screenshot(w, screenshot_prefix + "_" + std::to_string(index) + ".bmp");
    seen.push_back(s);
    if (s.conversion_note) {
      if (note.tick) SendDlgItemMessageW(w, IDC_HIDE_CONVERSION_NOTE, BM_SETCHECK, BST_CHECKED, 0);
      // Posted, not sent: the dialog handles the command in its own loop after this callback has
      // returned.
      PostMessageW(w, WM_COMMAND, MAKEWPARAM(note.command, BN_CLICKED), 0);
    } else {
      PostMessageW(w, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
  }

  CbtHook hook_;
  std::vector<HWND> pending_;
  UINT_PTR timer_ = 0;
};

// ---------------------------------------------------------------------------
// The image as the host received it through advanceState: per plane, rows of
// packed bits (depth 1) or samples of depth / 8 bytes.
struct Received {
  int16_t width = 0, height = 0, planes = 0, depth = 0;
  std::vector<uint8_t> bytes;
  int advances = 0;
  int misplaced = 0;  // rectangles outside the image or off a byte boundary
  int progress_calls = 0;
  int progress_out_of_order = 0;
  int32_t progress_total = 0;

  // One-bit rows round up to whole bytes, so a width of 10 takes 2; at depth 16 a width of 3 takes
  // 6.
  size_t row_bytes() const {
    return depth == 1 ? (static_cast<size_t>(width) + 7) / 8 : static_cast<size_t>(width) * (depth / 8);
  }
  // Planes are stored one after another: with a height of 4, row 2 of plane 1 is the row at index
  // 1 * 4 + 2 = 6. The arguments are not checked.
  const uint8_t* row(int plane, int y) const {
    return bytes.data() + (static_cast<size_t>(plane) * height + y) * row_bytes();
  }
  // The leftmost pixel of a byte is its highest bit: x = 10 reads byte 1 shifted right by 5.
  // Samples of 16 bits have the low byte first.
  uint32_t sample(int plane, int x, int y) const {
    const uint8_t* r = row(plane, y);
    if (depth == 1) return (r[x / 8] >> (7 - x % 8)) & 1;
    if (depth == 8) return r[x];
    return r[2 * x] | (uint32_t{r[2 * x + 1]} << 8);
  }
};

class FakeHost {
 public:
  FakeHost() {
    // Created without WS_VISIBLE; it exists to give the plug-in a real window handle as owner.
    owner = CreateWindowExW(0, L"STATIC", L"Fake host", WS_OVERLAPPEDWINDOW, 0, 0, 320, 200, nullptr, nullptr, nullptr,
                            nullptr);
    platform.hwnd = reinterpret_cast<intptr_t>(owner);
    // Filled by position, so the order must match the struct. The dispose function appears twice,
    // because the last slot does the same job here.
    handle_procs = HandleProcs{kHandleProcsVersion, kHandleProcsCount,    fake_new_handle,  fake_dispose_handle,
                               fake_handle_size,    fake_set_handle_size, fake_lock_handle, fake_unlock_handle,
                               fake_recover_space,  fake_dispose_handle};
    buffer_procs = BufferProcs{kBufferProcsVersion, kBufferProcsCount, fake_allocate_buffer, fake_lock_buffer,
                               fake_unlock_buffer,  fake_free_buffer,  fake_buffer_space};
    read_procs = ReadDescriptorProcs{kReadDescriptorProcsVersion,
                                     kReadDescriptorProcsCount,
                                     fake_open_read,
                                     fake_close_read,
                                     fake_get_key,
                                     fake_get_integer,
                                     fake_unused,
                                     fake_unused,
                                     fake_unused,
                                     fake_unused,
                                     fake_unused,
                                     fake_get_enumerated,
                                     fake_unused,
                                     fake_unused,
                                     fake_unused,
                                     fake_unused,
                                     fake_unused,
                                     fake_unused,
                                     fake_unused,
                                     fake_unused};
    write_procs = WriteDescriptorProcs{kWriteDescriptorProcsVersion,
                                       kWriteDescriptorProcsCount,
                                       fake_open_write,
                                       fake_close_write,
                                       fake_put_integer,
                                       fake_unused,
                                       fake_unused,
                                       fake_unused,
                                       fake_unused,
                                       fake_unused,
                                       fake_put_enumerated,
                                       fake_unused,
                                       fake_unused,
                                       fake_unused,
                                       fake_unused,
                                       fake_unused,
                                       fake_unused,
                                       fake_unused};
    // Points at the suites held in this object, so a test that changes read_procs or write_procs
    // changes what the plug-in sees.
    descriptor = PIDescriptorParameters{
        kDescriptorParametersVersion, kPlayDontDisplay, 1, 0, nullptr, &write_procs, &read_procs};
    // The log is shared, so calls and keys of an earlier host are dropped here.
    descriptor_log() = DescriptorLog{};
    record.progressProc = &FakeHost::progress;
    record.hostSig = fourcc("TEST");
    record.platformData = &platform;
    record.bufferProcs = &buffer_procs;
    record.handleProcs = &handle_procs;
    record.advanceState = &FakeHost::advance;
    record.descriptorParameters = &descriptor;
    record.imageMode = kModeRGB;  // what this host leaves in the record before a read
    // No file until use_file is called; reads before that fail.
    record.dataFork = static_cast<intptr_t>(HFILE_ERROR);
  }
  ~FakeHost() {
    // Plays the host's part at the end: it owns the handle the plug-in left in the data word, and
    // zero means none was made.
    if (data) fake_dispose_handle(reinterpret_cast<Handle>(data));
    if (owner) DestroyWindow(owner);
  }
  // The record holds pointers to members of this object, and a copy would still point at the
  // original.
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  FormatRecord record{};
  PlatformData platform{};
  HandleProcs handle_procs{};
  BufferProcs buffer_procs{};
  ReadDescriptorProcs read_procs{};
  WriteDescriptorProcs write_procs{};
  PIDescriptorParameters descriptor{};
  intptr_t data = 0;
  HWND owner = nullptr;
  Received received;
  // Counted from 0: with 2, the first two calls succeed and the third and later ones fail. A
  // negative value turns this off.
  int advance_fail_at = -1;  // advanceState returns advance_error from this call on
  OSErr advance_error = kUserCanceledErr;

  int16_t call(int16_t selector) {
    // advanceState and the progress proc get no context argument, so they find their host here. It
    // is cleared after the call, and a callback outside one does not touch a host.
    current() = this;
    // A marker, so a selector that never writes its result does not pass for success.
    int16_t result = 0x7777;
    plugin().entry(selector, &record, &data, &result);
    current() = nullptr;
    return result;
  }

  void use_file(const DataFork& f) { record.dataFork = static_cast<intptr_t>(f.file()); }

  // The four read selectors as a host plays them: continue only after a
  // good start, finish after any start that succeeded. Returns the first
  // nonzero result.
  int16_t read_file() {
    int16_t r = call(kSelectorReadPrepare);
    if (r) return r;
    r = call(kSelectorReadStart);
    if (r) return r;
    // Reset only now, since the image size is known after read start; progress counted before this
    // point is dropped.
    received = Received{};
    received.width = record.imageSize.h;
    received.height = record.imageSize.v;
    received.planes = record.planes;
    received.depth = record.depth;
    // Filled with 0xEE and not zero, so that rows the plug-in never delivers stand out from black
    // ones.
    received.bytes.assign(received.row_bytes() * received.height * received.planes, 0xEE);
    r = call(kSelectorReadContinue);
    const int16_t f = call(kSelectorReadFinish);
    // Finish runs even after a failed continue, but the earlier error is the one reported.
    return r ? r : f;
  }

  // The plug-in's record, as the host keeps it in the data word.
  template <class F>
  void with_record_bytes(F f) {
    // Without a record the function is not called at all, so checks inside it would silently not
    // run.
    if (!data) return;
    auto* h = reinterpret_cast<Handle>(data);
    const char* p = fake_lock_handle(h, 1);
    f(p, fake_handle_size(h));
    fake_unlock_handle(h);
  }

 private:
  static FakeHost*& current() {
    static FakeHost* h = nullptr;
    return h;
  }
  static void KESTROVE_HOST_CALL progress(int32_t done, int32_t total) {
    FakeHost* h = current();
    if (!h) return;
    // The done values must count 0, 1, 2 and so on: a 3 on the second call, where 1 is due, adds
    // one to the count.
    if (done != h->received.progress_calls) h->received.progress_out_of_order++;
    h->received.progress_calls++;
    h->received.progress_total = total;
  }
  static OSErr KESTROVE_HOST_CALL advance() {
    FakeHost* h = current();
    if (!h) return kFormatBadParameters;
    Received& rv = h->received;
    const FormatRecord& r = h->record;
    const int call = rv.advances++;
    // Comes before the rectangle check, so a call made to fail copies nothing and is not counted
    // as misplaced.
    if (h->advance_fail_at >= 0 && call >= h->advance_fail_at) return h->advance_error;
    const Rect& t = r.theRect;
    // Accepts one row per call, with at least one pixel, inside the image and its planes. At depth
    // 1 the left edge must fall on a byte boundary, because the copy below moves whole bytes.
    if (t.top < 0 || t.bottom != t.top + 1 || t.top >= rv.height || t.left < 0 || t.right > rv.width ||
        t.left >= t.right || r.loPlane < 0 || r.hiPlane < r.loPlane || r.hiPlane >= rv.planes ||
        (rv.depth == 1 && t.left % 8)) {
      // Counted but answered with success, so the plug-in carries on and the test finds the number
      // afterwards.
      rv.misplaced++;
      return kNoErr;
    }
    const auto* src = static_cast<const uint8_t*>(r.data);
    for (int p = r.loPlane; p <= r.hiPlane; ++p) {
      uint8_t* dst = const_cast<uint8_t*>(rv.row(p, t.top));
      // planeBytes leads from one plane to the next in the source, counted from loPlane: plane 2
      // in a call for planes 1 to 2 starts one step in.
      const uint8_t* from = src + static_cast<ptrdiff_t>(p - r.loPlane) * r.planeBytes;
      if (rv.depth == 1) {
        // From left 8 to right 18 there are 10 bits, so 2 bytes go to byte 1 of the row.
        std::memcpy(dst + t.left / 8, from, static_cast<size_t>(t.right - t.left + 7) / 8);
        continue;
      }
      const int s = rv.depth / 8;
      // colBytes is the distance between source pixels, so interleaved and planar data both work:
      // with colBytes 3 and planeBytes 1, the third pixel of the second plane is read at 1 + 2 * 3
      // = 7.
      for (int x = t.left; x < t.right; ++x)
        std::memcpy(dst + static_cast<ptrdiff_t>(x) * s, from + static_cast<ptrdiff_t>(x - t.left) * r.colBytes,
                    static_cast<size_t>(s));
    }
    return kNoErr;
  }
};

}  // namespace host
