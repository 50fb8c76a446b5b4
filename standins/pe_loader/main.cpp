// `varnex-pe-loader`: stands in for Windows' program loader. The process layer starts a file that begins with
// "MZ" as `varnex-pe-loader FILE ARGS...`; the loader runs the program FILE carries with FILE as its own path
// (argv[0]) and ARGS, in this process, so the exit-code side channel reaches that program unchanged.
// `varnex-pe-loader --wrap PROGRAM OUT` writes a carrying file for a program (the build makes the package
// stand-in this way).
#include "common/process/exit_code_channel.h"
#include "common/process/windows_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace process = varnex::process;

namespace {

// ERROR_BAD_EXE_FORMAT, as Windows answers a start of a file that is not a program.
constexpr int kBadExeFormat = 193;

int fail(const std::string& why, int code = kBadExeFormat) {
  std::fprintf(stderr, "varnex-pe-loader: %s\n", why.c_str());
  return process::exit_with_code(code);
}

int wrap(const char* program, const char* out_path) {
  std::ifstream in(program, std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + program, 2);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string tmp = std::string(out_path) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << process::wrap_program(bytes);
    if (!out) return fail(std::string("cannot write ") + tmp, 2);
  }
  if (std::rename(tmp.c_str(), out_path) != 0) return fail(std::string("cannot write ") + out_path, 2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--wrap") == 0) {
    if (argc != 4) return fail("usage: varnex-pe-loader --wrap PROGRAM OUT", 2);
    return wrap(argv[2], argv[3]);
  }
  if (argc < 2) return fail("usage: varnex-pe-loader FILE [ARGS...]", 2);
  const char* file = argv[1];
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string(file) + ": " + std::strerror(errno), 2);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(file) + ": not a file");
  std::string head(80, '\0');
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  auto carried = process::carried_program(head, static_cast<std::uint64_t>(st.st_size));
  if (!carried) return fail(std::string(file) + ": " + carried.error());

  // The carried program is copied into an anonymous file and run from there: nothing is written to disk.
  const int mem = ::memfd_create("carried-program", MFD_CLOEXEC);
  if (mem < 0) return fail(std::string("memfd_create: ") + std::strerror(errno), 1);
  std::vector<char> buf(1 << 20);
  for (std::uint64_t done = 0; done < carried->size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), carried->size - done));
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(carried->offset + done));
    if (n <= 0) return fail(std::string(file) + ": short read", 1);
    for (ssize_t w = 0; w < n;) {
      const ssize_t k = ::write(mem, buf.data() + w, static_cast<std::size_t>(n - w));
      if (k < 0) return fail(std::string("write: ") + std::strerror(errno), 1);
      w += k;
    }
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  std::vector<char*> args(argv + 1, argv + argc);
  args.push_back(nullptr);
  ::fexecve(mem, args.data(), environ);
  return fail(std::string("cannot run the carried program: ") + std::strerror(errno), 1);
}
