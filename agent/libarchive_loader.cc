/*
 * Stands in for libarchive at link time: the extern "C" functions carry the library's own names
 * and signatures and pass each call to the real definition, found with dlsym. The handle is opened
 * once and shared by all of them, and each forwarder keeps its resolved pointer after the first
 * call. LoadArchiveLibrary must have succeeded before a forwarder is called, since an unresolved
 * function is a null pointer that the forwarder does not test for.
 */
#include "agent/libarchive_loader.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace quarnel::agent {

namespace {

// The soname of libarchive 3, whose headers these forwarders are built on.
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000);
constexpr const char* kLibrary = "libarchive.so.13";

// Either handle is set and error is empty, or handle is null and error holds the reason.
struct Library {
  void* handle = nullptr;
  std::string error;  // why it did not open
};

// The static local makes the open happen once, even when several threads arrive together. A
// failure is kept as well: later calls report the same error without trying again. Nothing closes
// the handle, so pointers cached by real stay valid.
const Library& library() {
  static const Library lib = [] {
    Library l;
    // RTLD_NOW binds the library's undefined functions here, so a broken dependency fails the open
    // instead of a later call. RTLD_LOCAL keeps its symbols out of the lookup of objects loaded
    // afterwards.
    l.handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) {
      const char* e = ::dlerror();
      l.error = e != nullptr ? e : "unknown error";
    }
    return l;
  }();
  return lib;
}

void* symbol(const char* name) {
  // Looking in the handle, not in the global scope, finds the library's function and not the
  // forwarder of the same name in this program, which would call itself.
  return library().handle != nullptr ? ::dlsym(library().handle, name) : nullptr;
}

// The library's own definition of Fn, resolved once.
template <auto Fn>
auto real(const char* name) {
  // Each Fn has its own instantiation and so its own static pointer, typed by the header's
  // declaration. The name of the first call decides what it holds, so name must spell Fn exactly.
  static const auto f = reinterpret_cast<decltype(Fn)>(symbol(name));
  return f;
}

// Every forwarder below needs its name here: one left out would not be checked at load time and
// could end in a call through null.
constexpr const char* kFunctions[] = {
    "archive_entry_copy_hardlink", "archive_entry_copy_pathname", "archive_entry_copy_stat",
    "archive_entry_filetype",      "archive_entry_free",          "archive_entry_hardlink",
    "archive_entry_new",           "archive_entry_pathname",      "archive_entry_perm",
    "archive_entry_set_size",      "archive_entry_size",          "archive_entry_symlink",
    "archive_error_string",        "archive_free",                "archive_read_data",
    "archive_read_new",            "archive_read_next_header",    "archive_read_open_fd",
    "archive_read_support_format_tar", "archive_set_error",       "archive_write_close",
    "archive_write_data",          "archive_write_header",        "archive_write_new",
    "archive_write_open2",         "archive_write_set_format_pax_restricted",
};

}  // namespace

// The lookups only test that each name exists; real looks its function up again at first use. A
// null handle is reported first, because symbol returns null for every name then.
Error LoadArchiveLibrary() {
  if (library().handle == nullptr) return Errorf("archive: cannot load %s: %s", kLibrary, library().error);
  for (const char* name : kFunctions) {
    if (symbol(name) == nullptr) return Errorf("archive: %s lacks %s", kLibrary, name);
  }
  return Error();
}

}  // namespace quarnel::agent

// The forwarders, with the headers' own declarations.
using quarnel::agent::real;

extern "C" {

void archive_entry_copy_hardlink(archive_entry* e, const char* p) {
  real<&archive_entry_copy_hardlink>("archive_entry_copy_hardlink")(e, p);
}
void archive_entry_copy_pathname(archive_entry* e, const char* p) {
  real<&archive_entry_copy_pathname>("archive_entry_copy_pathname")(e, p);
}
void archive_entry_copy_stat(archive_entry* e, const struct stat* st) {
  real<&archive_entry_copy_stat>("archive_entry_copy_stat")(e, st);
}
__LA_MODE_T archive_entry_filetype(archive_entry* e) {
  return real<&archive_entry_filetype>("archive_entry_filetype")(e);
}
void archive_entry_free(archive_entry* e) { real<&archive_entry_free>("archive_entry_free")(e); }
const char* archive_entry_hardlink(archive_entry* e) { return real<&archive_entry_hardlink>("archive_entry_hardlink")(e); }
archive_entry* archive_entry_new() { return real<&archive_entry_new>("archive_entry_new")(); }
const char* archive_entry_pathname(archive_entry* e) { return real<&archive_entry_pathname>("archive_entry_pathname")(e); }
__LA_MODE_T archive_entry_perm(archive_entry* e) { return real<&archive_entry_perm>("archive_entry_perm")(e); }
void archive_entry_set_size(archive_entry* e, la_int64_t n) { real<&archive_entry_set_size>("archive_entry_set_size")(e, n); }
la_int64_t archive_entry_size(archive_entry* e) { return real<&archive_entry_size>("archive_entry_size")(e); }
const char* archive_entry_symlink(archive_entry* e) { return real<&archive_entry_symlink>("archive_entry_symlink")(e); }
const char* archive_error_string(archive* a) { return real<&archive_error_string>("archive_error_string")(a); }
int archive_free(archive* a) { return real<&archive_free>("archive_free")(a); }
la_ssize_t archive_read_data(archive* a, void* buf, size_t n) {
  return real<&archive_read_data>("archive_read_data")(a, buf, n);
}
archive* archive_read_new() { return real<&archive_read_new>("archive_read_new")(); }
int archive_read_next_header(archive* a, archive_entry** e) {
  return real<&archive_read_next_header>("archive_read_next_header")(a, e);
}
int archive_read_open_fd(archive* a, int fd, size_t block) {
  return real<&archive_read_open_fd>("archive_read_open_fd")(a, fd, block);
}
int archive_read_support_format_tar(archive* a) {
  return real<&archive_read_support_format_tar>("archive_read_support_format_tar")(a);
}
// A variadic call cannot be forwarded: the text is formatted here.
void archive_set_error(archive* a, int code, const char* fmt, ...) {
  // Longer text is cut to 1023 bytes plus the terminator that vsnprintf writes.
  char text[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  // The text goes through "%s" so that a percent sign in it is not read as a conversion a second
  // time.
  real<&archive_set_error>("archive_set_error")(a, code, "%s", text);
}
int archive_write_close(archive* a) { return real<&archive_write_close>("archive_write_close")(a); }
la_ssize_t archive_write_data(archive* a, const void* buf, size_t n) {
  return real<&archive_write_data>("archive_write_data")(a, buf, n);
}
int archive_write_header(archive* a, archive_entry* e) { return real<&archive_write_header>("archive_write_header")(a, e); }
archive* archive_write_new() { return real<&archive_write_new>("archive_write_new")(); }
int archive_write_open2(archive* a, void* data, archive_open_callback* open, archive_write_callback* write,
                        archive_close_callback* close, archive_free_callback* free) {
  return real<&archive_write_open2>("archive_write_open2")(a, data, open, write, close, free);
}
int archive_write_set_format_pax_restricted(archive* a) {
  return real<&archive_write_set_format_pax_restricted>("archive_write_set_format_pax_restricted")(a);
}

}  // extern "C"
