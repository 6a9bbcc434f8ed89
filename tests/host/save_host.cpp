/*
 * Plays the editor's side of a save so that a plug-in can be driven from tests. The SaveHost
 * constructor wires the handle, buffer and descriptor tables and its own callbacks into one
 * record, and call() hands that record to the plug-in selector by selector. The callbacks find
 * their host through g_current, so a SaveHost must be alive whenever the plug-in runs. Scripted
 * items pass from script() through g_scripted to the reader, and written items pass through
 * g_writing to recorded(). Saved files can then be decoded and their planes compared.
 */
#include "tests/host/save_host.h"

#include <cmath>

namespace host {
namespace kp = kestrove::plugin;

namespace {

// Set by the constructor and cleared by the destructor with no check for another host, so two
// hosts must not overlap.
SaveHost* g_current = nullptr;

// Under Wine without a window manager, hiding a managed window (every
// dialog and message box) waits two seconds for a state change that never
// comes. This program's windows are made unmanaged before its display
// driver loads; the setting is kept for this program's name only.
const bool g_unmanaged_windows = [] {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Only Wine's ntdll exports wine_get_version, so on real Windows the registry is left untouched.
  if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return false;
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\AppDefaults\\kestrove_host_tests.exe\\X11 Driver", 0, nullptr,
                      0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  // The size counts the terminating zero, as REG_SZ data needs: one letter plus the zero is 2
  // bytes.
  const bool set = RegSetValueExA(key, "Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>("N"), 2) == ERROR_SUCCESS;
  RegCloseKey(key);
  return set;
}();

// Handle suite over the host's global memory.
kp::Handle __cdecl new_handle(int32_t size) {
  // GHND makes the block movable and zero-filled, so the value returned is not a data pointer;
  // lock_handle gives that.
  return reinterpret_cast<kp::Handle>(GlobalAlloc(GHND, static_cast<SIZE_T>(size)));
}
void __cdecl dispose_handle(kp::Handle h) { GlobalFree(reinterpret_cast<HGLOBAL>(h)); }
// GlobalSize may report more than was asked for, since the heap can round a block up.
int32_t __cdecl handle_size(kp::Handle h) { return static_cast<int32_t>(GlobalSize(reinterpret_cast<HGLOBAL>(h))); }
kp::OSErr __cdecl set_handle_size(kp::Handle h, int32_t size) {
  // The handle stays the same but the data may move, so a pointer from an earlier lock must be
  // fetched again. Bytes gained by growing are not zeroed, as GMEM_ZEROINIT is not passed.
  return GlobalReAlloc(reinterpret_cast<HGLOBAL>(h), static_cast<SIZE_T>(size), GMEM_MOVEABLE) ? 0 : kp::kMemFullErr;
}
char* __cdecl lock_handle(kp::Handle h, kp::Boolean) {
  return static_cast<char*>(GlobalLock(reinterpret_cast<HGLOBAL>(h)));
}
void __cdecl unlock_handle(kp::Handle h) { GlobalUnlock(reinterpret_cast<HGLOBAL>(h)); }
void __cdecl recover_space(int32_t) {}

// dispose_handle fills two slots, so both ways of disposing free the block alike.
kp::HandleProcs g_handle_procs = {
    kp::kHandleProcsVersion, kp::kHandleProcsCount, new_handle,    dispose_handle, handle_size,
    set_handle_size,         lock_handle,           unlock_handle, recover_space,  dispose_handle};

// Buffer suite: required, never called.
kp::OSErr __cdecl allocate_buffer(int32_t, kp::BufferID*) { return kp::kMemFullErr; }
char* __cdecl lock_buffer(kp::BufferID, kp::Boolean) { return nullptr; }
void __cdecl unlock_buffer(kp::BufferID) {}
int32_t __cdecl buffer_space() { return 0; }
kp::BufferProcs g_buffer_procs = {kp::kBufferProcsVersion, kp::kBufferProcsCount, allocate_buffer, lock_buffer,
                                  unlock_buffer,           unlock_buffer,         buffer_space};

// Descriptors: one reader and one writer at a time.
struct Reader {
  std::vector<DescriptorItem> items;
  size_t next = 0;
  // Points into items at the entry get_key last returned; the value getters read from it.
  const DescriptorItem* at = nullptr;
} g_reader;
std::vector<DescriptorItem> g_writing;
std::vector<DescriptorItem> g_scripted;

// The handle only decides whether there is a reader: null gives none. Its contents are not read,
// because the items come from g_scripted, and the caller's list of wanted keys is ignored.
kp::PIReadDescriptor __cdecl open_reader(kp::PIDescriptorHandle descriptor, const kp::DescriptorKeyID*) {
  if (!descriptor) return nullptr;
  // Copying the items and resetting the position starts every reading at the first item. With the
  // current entry null, asking for a value before the first get_key fails.
  g_reader = Reader{g_scripted, 0, nullptr};
  return reinterpret_cast<kp::PIReadDescriptor>(&g_reader);
}
kp::OSErr __cdecl close_reader(kp::PIReadDescriptor) { return 0; }
// Steps to the next item and reports its key and type, which tells the caller which getter fits.
// With two items, calls one and two return 1 and the third returns 0.
kp::Boolean __cdecl get_key(kp::PIReadDescriptor, kp::DescriptorKeyID* key, kp::DescType* type, int32_t* flags) {
  if (g_reader.next >= g_reader.items.size()) return 0;
  g_reader.at = &g_reader.items[g_reader.next++];
  *key = g_reader.at->key;
  *type = g_reader.at->enumerated ? fourcc("enum") : fourcc("long");
  *flags = 0;
  return 1;
}
kp::OSErr __cdecl get_integer(kp::PIReadDescriptor, int32_t* value) {
  // A getter of the wrong kind fails without moving on, so the matching getter can still read the
  // same item.
  if (!g_reader.at || g_reader.at->enumerated) return kp::kErrMissingParameter;
  *value = g_reader.at->value;
  return 0;
}
kp::OSErr __cdecl get_enumerated(kp::PIReadDescriptor, kp::DescType* value) {
  if (!g_reader.at || !g_reader.at->enumerated) return kp::kErrMissingParameter;
  *value = static_cast<kp::DescType>(g_reader.at->value);
  return 0;
}
// Gives the slots the tests don't use a non-null address; it takes nothing, does nothing and
// returns no value.
void __cdecl unused_proc() {}

kp::PIWriteDescriptor __cdecl open_writer() {
  // There is a single write list, so items from an earlier writer must go before a new one starts.
  g_writing.clear();
  return reinterpret_cast<kp::PIWriteDescriptor>(&g_writing);
}
kp::OSErr __cdecl put_integer(kp::PIWriteDescriptor, kp::DescriptorKeyID key, int32_t value) {
  g_writing.push_back({key, false, value});
  return 0;
}
// The enumeration's type is dropped and only the value kept, in the same form as the scripted
// items, so the two can be compared directly.
kp::OSErr __cdecl put_enumerated(kp::PIWriteDescriptor, kp::DescriptorKeyID key, kp::DescType, kp::DescType value) {
  g_writing.push_back({key, true, static_cast<int32_t>(value)});
  return 0;
}

kp::ReadDescriptorProcs g_read_procs = {kp::kReadDescriptorProcsVersion,
                                        kp::kReadDescriptorProcsCount,
                                        open_reader,
                                        close_reader,
                                        get_key,
                                        get_integer,
                                        unused_proc,
                                        unused_proc,
                                        unused_proc,
                                        unused_proc,
                                        unused_proc,
                                        get_enumerated,
                                        unused_proc,
                                        unused_proc,
                                        unused_proc,
                                        unused_proc,
                                        unused_proc,
                                        unused_proc,
                                        unused_proc,
                                        unused_proc};

// The handle passed back is just a zero-filled token for a descriptor; the items themselves are
// copied to the current host, where a test reads them through recorded().
kp::OSErr __cdecl close_writer(kp::PIWriteDescriptor, kp::PIDescriptorHandle* descriptor) {
  *descriptor = new_handle(16);
  if (SaveHost* h = SaveHost::current()) {
    // What the write finish recorded.
    h->recorded() = g_writing;
  }
  return 0;
}

kp::WriteDescriptorProcs g_write_procs = {kp::kWriteDescriptorProcsVersion,
                                          kp::kWriteDescriptorProcsCount,
                                          open_writer,
                                          close_writer,
                                          put_integer,
                                          unused_proc,
                                          unused_proc,
                                          unused_proc,
                                          unused_proc,
                                          unused_proc,
                                          put_enumerated,
                                          unused_proc,
                                          unused_proc,
                                          unused_proc,
                                          unused_proc,
                                          unused_proc,
                                          unused_proc,
                                          unused_proc};

// The plug-in's GlobalAlloc and GlobalFree, counted.
PluginMemory g_memory;
HGLOBAL WINAPI counted_alloc(UINT flags, SIZE_T size) {
  // Zero switches a limit off. With refuse_from at 4096, blocks of 4096 bytes and more fail; with
  // refuse_size at 4096, only blocks of exactly that size do. Refused blocks are not counted.
  if (g_memory.refuse_from && size >= g_memory.refuse_from) return nullptr;
  if (g_memory.refuse_size && size == g_memory.refuse_size) return nullptr;
  HGLOBAL h = GlobalAlloc(flags, size);
  if (h) ++g_memory.live;
  return h;
}
HGLOBAL WINAPI counted_free(HGLOBAL h) {
  HGLOBAL left = GlobalFree(h);
  // GlobalFree returns null on success and the handle on failure. Freeing null also returns null,
  // so h is tested too, or the count would drop for a block that never existed.
  if (h && !left) --g_memory.live;
  return left;
}

// Redirects one kernel32 function for one module by overwriting its slot in the import table.
// Calls that don't go through that table, such as those of other modules or through
// GetProcAddress, keep the real function.
void patch_import(HMODULE module, const char* name, void* replacement) {
  auto* base = reinterpret_cast<uint8_t*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  // The descriptor array has no count; an entry whose Name is zero ends it.
  for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp) {
    if (_stricmp(reinterpret_cast<char*>(base + imp->Name), "kernel32.dll") != 0) continue;
    // Once a module is loaded, FirstThunk holds the resolved addresses while OriginalFirstThunk
    // still leads to the names. The two arrays run in parallel, so the index of a matching name is
    // also the index of the slot to replace.
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
        base + (imp->OriginalFirstThunk ? imp->OriginalFirstThunk : imp->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      // An import by ordinal has no name, and its value must not be followed as an offset.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<char*>(by_name->Name), name) != 0) continue;
      DWORD old = 0;
      // The import table may lie in read-only memory, so the slot is made writable for the one
      // store and then given back its former protection.
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
      slots->u1.Function = reinterpret_cast<uintptr_t>(replacement);
      // VirtualProtect fails without somewhere to put the previous protection, so old serves as
      // both input and output.
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
    }
  }
}

}  // namespace

PluginMemory& plugin_memory() { return g_memory; }

void count_plugin_memory(HMODULE module) {
  // Remembers only the module patched last. Returning to an earlier one just stores the same
  // pointers again and leaves the counters alone.
  static HMODULE patched = nullptr;
  if (!module || patched == module) return;
  patch_import(module, "GlobalAlloc", reinterpret_cast<void*>(&counted_alloc));
  patch_import(module, "GlobalFree", reinterpret_cast<void*>(&counted_free));
  patched = module;
}

SaveHost* SaveHost::current() { return g_current; }

// Builds the record the plug-in will see. It holds pointers to platform_ and descriptor_ inside
// this object, which is why a host cannot be copied. Items scripted for an earlier host are
// dropped, but the plug-in memory counters carry on.
SaveHost::SaveHost(HostImage image, uint32_t host_sig) : image_(std::move(image)) {
  g_current = this;
  g_scripted.clear();
  // Only the shared plug-in is counted here; a copy given to use_entry() needs its own
  // count_plugin_memory call.
  count_plugin_memory(plugin().module);
  FormatRecord& r = record_;
  r.progressProc = progress;
  // Height comes first, and both fields are 16-bit, so neither side of a test image may exceed
  // 32767.
  r.imageSize = {static_cast<int16_t>(image_.height), static_cast<int16_t>(image_.width)};
  r.depth = static_cast<int16_t>(image_.depth);
  r.planes = static_cast<int16_t>(image_.planes);
  r.imageMode = image_.mode;
  // A fixed-point value with 16 fraction bits: 72 becomes 72 * 65536 = 4718592.
  r.imageHRes = r.imageVRes = 72 << 16;
  r.hostSig = host_sig;
  r.platformData = &platform_;
  r.bufferProcs = &g_buffer_procs;
  r.handleProcs = &g_handle_procs;
  r.advanceState = advance_state;
  r.displayPixels = display_pixels;
  descriptor_.descriptorParametersVersion = kp::kDescriptorParametersVersion;
  descriptor_.playInfo = kp::kPlayDisplay;
  descriptor_.readDescriptorProcs = &g_read_procs;
  descriptor_.writeDescriptorProcs = &g_write_procs;
  r.descriptorParameters = &descriptor_;
}

SaveHost::~SaveHost() {
  // The plug-in's data word must be zero or a global memory handle by now. This call bypasses
  // counted_free, so a block released here still counts in plugin_memory().live.
  if (data_) GlobalFree(reinterpret_cast<HGLOBAL>(data_));
  if (descriptor_.descriptor) dispose_handle(descriptor_.descriptor);
  g_current = nullptr;
}

void SaveHost::script(std::vector<DescriptorItem> items, int16_t play) {
  g_scripted = std::move(items);
  descriptor_.playInfo = play;
  // open_reader gives no reader for a null descriptor, so scripting needs some handle, whatever
  // its contents. A later script() call reuses it.
  if (!descriptor_.descriptor) descriptor_.descriptor = new_handle(16);
}

int16_t SaveHost::call(int16_t selector) {
  int16_t result = 0;
  // Lets advance_state tell which selector is asking for pixels; it is zero again between calls.
  selector_running = selector;
  (entry_ ? entry_ : plugin().entry)(selector, &record_, &data_, &result);
  selector_running = 0;
  return result;
}

int16_t SaveHost::options() {
  // The first nonzero result ends the sequence, so after a failed start neither continue nor
  // finish is sent.
  for (int16_t s : {kp::kSelectorOptionsPrepare, kp::kSelectorOptionsStart, kp::kSelectorOptionsContinue,
                    kp::kSelectorOptionsFinish})
    if (int16_t r = call(s)) return r;
  return 0;
}

// Returns -1 without sending a selector when the file cannot be opened. Otherwise the plug-in
// writes through dataFork, while opening and closing the file stay with the host.
int16_t SaveHost::write(const std::string& file_name, bool read_only) {
  path_ = screenshot_dir() + "\\" + file_name;
  HFILE f = _lcreat(path_.c_str(), 0);
  // The file is created first so that it exists, then reopened for reading only, which makes the
  // plug-in's own writes fail.
  if (read_only && f != HFILE_ERROR) {
    _lclose(f);
    f = _lopen(path_.c_str(), OF_READ);
  }
  if (f == HFILE_ERROR) return -1;
  record_.dataFork = f;
  int16_t result = 0;
  // Relies on the estimate and write selectors being consecutive numbers, and stops at the first
  // nonzero result.
  for (int16_t s = kp::kSelectorEstimatePrepare; s <= kp::kSelectorWriteFinish && !result; ++s) result = call(s);
  _lclose(f);
  record_.dataFork = 0;
  return result;
}

int16_t SaveHost::save(const std::string& file_name, bool read_only) {
  // When options fail, path_ is left as it was, so file_bytes() would still read the file of an
  // earlier write.
  if (int16_t r = options()) return r;
  return write(file_name, read_only);
}

std::vector<uint8_t> SaveHost::file_bytes() const {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path_.c_str(), "rb");
  // A file that cannot be opened gives the same empty result as an empty file.
  if (!f) return bytes;
  uint8_t buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

// Copies the rectangle and planes the plug-in asked for into its buffer, using the strides it set
// in the record. Right and bottom are exclusive, while hiPlane is inclusive.
kp::OSErr SaveHost::copy_out() {
  FormatRecord& r = record_;
  const kp::Rect q = r.theRect;
  if (q.top < 0 || q.left < 0 || q.bottom > image_.height || q.right > image_.width || q.top >= q.bottom ||
      q.left >= q.right || r.loPlane < 0 || r.hiPlane >= image_.planes || r.loPlane > r.hiPlane || !r.data)
    return kp::kFormatBadParameters;
  auto* base = static_cast<uint8_t*>(r.data);
  for (int y = q.top; y < q.bottom; ++y) {
    uint8_t* row = base + static_cast<ptrdiff_t>(y - q.top) * r.rowBytes;
    if (image_.depth == 1) {
      // Bitmap rows are packed eight pixels to a byte, so 10 pixels take (10 + 7) / 8 = 2 bytes.
      // They are cleared first because the loop below only sets bits.
      std::memset(row, 0, static_cast<size_t>(q.right - q.left + 7) / 8);
      // The leftmost pixel is the highest bit: the one 9 pixels from the left edge goes to byte 1
      // with mask 0x80 >> 1 = 0x40.
      for (int x = q.left; x < q.right; ++x)
        if (image_.at(0, x, y)) row[(x - q.left) >> 3] |= static_cast<uint8_t>(0x80 >> ((x - q.left) & 7));
      continue;
    }
    for (int p = r.loPlane; p <= r.hiPlane; ++p) {
      for (int x = q.left; x < q.right; ++x) {
        // The strides decide the layout. With planeBytes 1 and colBytes 3 the samples are
        // interleaved: counted from loPlane and the left edge, plane 2 of pixel 4 lands at byte 2
        // + 12 = 14.
        uint8_t* dst = row + static_cast<ptrdiff_t>(p - r.loPlane) * r.planeBytes +
                       static_cast<ptrdiff_t>(x - q.left) * r.colBytes;
        const uint16_t v = image_.at(p, x, y);
        // A 16-bit sample goes out in the machine's byte order, by memcpy because the plug-in's
        // strides need not keep it aligned.
        if (image_.depth == 16)
          std::memcpy(dst, &v, 2);
        else
          *dst = static_cast<uint8_t>(v);
      }
    }
  }
  return 0;
}

kp::OSErr __cdecl SaveHost::advance_state() {
  SaveHost& h = *g_current;
  // Failing calls count too, and numbering starts at 0: with fail_advance_from at 2, two calls
  // succeed and the third fails. A failure leaves the plug-in's buffer untouched.
  const int call = h.advance_calls++;
  if (h.fail_advance_from >= 0 && call >= h.fail_advance_from) return -1;
  if (h.fail_advance_in_options && h.selector_running == kp::kSelectorOptionsStart) return -1;
  return h.copy_out();
}

kp::OSErr __cdecl SaveHost::display_pixels(const kp::PSPixelMap* map, const kp::VRect* source, int32_t row,
                                           int32_t column, void* context) {
  SaveHost& h = *g_current;
  // The copied map still holds the plug-in's own baseAddr, which need not outlive this call, so
  // tests should look at pixels instead.
  DisplayCall call{*map, *source, {}};
  const int32_t rows = map->bounds.bottom - map->bounds.top;
  const int32_t cols = map->bounds.right - map->bounds.left;
  // Refused calls are not added to displays.
  if (rows <= 0 || cols <= 0 || map->rowBytes <= 0) return kp::kFormatBadParameters;
  const auto* p = static_cast<const uint8_t*>(map->baseAddr);
  call.pixels.assign(p, p + static_cast<size_t>(rows) * map->rowBytes);
  // Drawn as a 24-bit picture so that screenshots show it.
  std::vector<uint8_t> bgr(static_cast<size_t>((cols * 3 + 3) & ~3) * rows);
  // Rows of a Windows bitmap are padded to four bytes: 5 pixels take 15 bytes and a stride of 16.
  const int32_t stride = (cols * 3 + 3) & ~3;
  for (int32_t y = 0; y < rows; ++y)
    for (int32_t x = 0; x < cols; ++x) {
      const uint8_t* s = p + static_cast<ptrdiff_t>(y) * map->rowBytes + static_cast<ptrdiff_t>(x) * map->colBytes;
      uint8_t* d = &bgr[static_cast<size_t>(y) * stride + x * 3];
      const bool rgb = map->imageMode == kp::kModeRGB;
      // The bitmap wants blue, green, red, while the map has red first; in any mode but RGB the
      // one sample is repeated for all three.
      d[0] = rgb ? s[2] : s[0];
      d[1] = rgb ? s[1] : s[0];
      d[2] = s[0];
    }
  BITMAPINFO info = {};
  // The negative height marks the rows as running from the top down, matching the order they were
  // filled in.
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), cols, -rows, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  SetDIBitsToDevice(static_cast<HDC>(context), column, row, static_cast<DWORD>(cols), static_cast<DWORD>(rows), 0, 0, 0,
                    static_cast<UINT>(rows), bgr.data(), &info, DIB_RGB_COLORS);
  h.displays.push_back(std::move(call));
  return 0;
}

void __cdecl SaveHost::progress(int32_t done, int32_t total) {
  SaveHost& h = *g_current;
  h.last_progress_done = done;
  h.last_progress_total = total;
  ++h.progress_calls;
}

namespace {

// The codec passes a single user value to both callbacks, so the input file and the result travel
// together. It must live until decoding ends.
struct DecodeInput {
  const std::vector<uint8_t>* file;
  Decoded* out;
};

int32_t read_bytes(unsigned char* dst, uint32_t offset, uint32_t count, uintptr_t user) {
  const auto& file = *reinterpret_cast<DecodeInput*>(user)->file;
  if (offset >= file.size()) return 0;
  // A read near the end is cut short: 20 bytes asked for at offset 90 of a 100-byte file give 10,
  // and from offset 100 on the answer is 0.
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, file.size() - offset));
  std::memcpy(dst, file.data() + offset, n);
  return static_cast<int32_t>(n);
}

int32_t take_line(unsigned char* line, int32_t component, uint32_t row, uint32_t column, uint32_t count,
                  uintptr_t user) {
  Decoded& d = *reinterpret_cast<DecodeInput*>(user)->out;
  // Lines outside the announced size are dropped, which keeps the writes below inside the plane.
  if (component < 0 || static_cast<uint32_t>(component) >= d.components || row >= d.height) return 0;
  auto& plane = d.planes[static_cast<size_t>(component)];
  for (uint32_t i = 0; i < count && column + i < d.width; ++i) {
    // Above 8 bits a sample takes two bytes, low byte first: 0x34, 0x12 becomes 0x1234.
    const uint32_t v = d.depth > 8 ? (line[2 * i] | (uint32_t{line[2 * i + 1]} << 8)) : line[i];
    plane[static_cast<size_t>(row) * d.width + column + i] = v;
  }
  return 0;
}

}  // namespace

// Each codec step runs only while status is zero, so the first error is the one kept. The other
// fields mean something only when status is zero.
Decoded decode(const std::vector<uint8_t>& file) {
  Decoded d;
  DecodeInput in{&file, &d};
  JP2_Decompress_Handle h = nullptr;
  const auto user = reinterpret_cast<uintptr_t>(&in);
  d.status = JP2_Decompress_Start(&h, nullptr, 0, nullptr, 0, read_bytes, user);
  uintptr_t v = 0;
  auto get = [&](int32_t property, int32_t component, uint32_t* out) {
    if (!d.status) d.status = JP2_Decompress_GetProp(h, property, &v, -1, component);
    *out = static_cast<uint32_t>(v);
  };
  get(JP2_PROP_WIDTH, 0, &d.width);
  get(JP2_PROP_HEIGHT, 0, &d.height);
  get(JP2_PROP_COMPONENTS, -1, &d.components);
  get(JP2_PROP_BIT_DEPTH, 0, &d.depth);
  if (!d.status) d.status = JP2_Decompress_SetProp(h, JP2_PROP_LINE_CALLBACK, reinterpret_cast<uintptr_t>(&take_line));
  if (!d.status) d.status = JP2_Decompress_SetProp(h, JP2_PROP_LINE_PARAM, user);
  // Has to agree with take_line, which puts the low byte first.
  if (!d.status) d.status = JP2_Decompress_SetProp(h, JP2_PROP_BYTE_ORDER, 0);
  if (!d.status) d.status = JP2_Decompress_GetResolution(h, &d.v_res, &d.h_res, nullptr, 0, 0);
  JP2_Image_Info* info = nullptr;
  if (!d.status) d.status = JP2_Decompress_GetInformation(h, &info);
  if (!d.status && info) {
    d.tiles_across = info->tiles_across;
    d.tiles_down = info->tiles_down;
    // Taken from the first component of the first tile alone; other tiles are not looked at.
    d.transform = info->tiles[0].components[0].transform;
  }
  if (!d.status) {
    // The planes must have their full size before decoding, as take_line stores straight into
    // them. The fill value is above anything two bytes can hold, so a sample that was never
    // delivered stands out.
    d.planes.assign(d.components, std::vector<uint32_t>(static_cast<size_t>(d.width) * d.height, 0xFFFFFFFFu));
    d.status = JP2_Decompress_Image(h);
  }
  // Runs after a failed step as well, so a handle that was opened is closed on every path.
  if (h) JP2_Decompress_End(h);
  return d;
}

// Windows loads a file with a different path as a separate module, with its own globals. The name
// must not be that of a copy still loaded, since its file cannot be overwritten; the module is not
// unloaded here.
Plugin fresh_plugin_copy(const std::string& name) {
  Plugin p;
  const std::string path = screenshot_dir() + "\\" + name;
  if (!CopyFileA(plugin_path().c_str(), path.c_str(), FALSE)) return p;
  p.module = LoadLibraryA(path.c_str());
  if (p.module) p.entry = reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(GetProcAddress(p.module, "ENTRYPOINT")));
  return p;
}

double psnr(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double e = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += e * e;
  }
  // Equal planes would divide by zero, so 99 stands for a perfect match.
  if (sum == 0) return 99;
  // The peak is fixed at 255. If every sample is off by 1, the mean square error is 1 and the
  // result about 48.1 dB.
  return 10 * std::log10(255.0 * 255.0 * a.size() / sum);
}

void write_reference(const HostImage& image, const std::string& file_name) {
  FILE* f = std::fopen((screenshot_dir() + "\\" + file_name).c_str(), "wb");
  if (!f) return;
  const bool colour = image.planes == 3;
  // Bitmaps are written as grey with a maximum of 1, one byte per pixel. An image with any plane
  // count other than 3 has only its first plane written.
  const int top = image.depth == 1 ? 1 : image.depth == 16 ? 32767 : 255;
  std::fprintf(f, "P%c\n%d %d\n%d\n", colour ? '6' : '5', image.width, image.height, top);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      for (int p = 0; p < (colour ? 3 : 1); ++p) {
        uint32_t v = image.at(p, x, y);
        if (image.depth == 1) v = v ? 0 : 1;  // black is 0 in the file
        if (image.depth == 16) {
          // Keeps samples within the maximum given in the header: 40000 is written as 32767.
          v = v > 32767 ? 32767 : v;
          std::fputc(static_cast<int>(v >> 8), f);
        }
        std::fputc(static_cast<int>(v & 0xFF), f);
      }
  std::fclose(f);
}

}  // namespace host
