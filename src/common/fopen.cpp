#include "common/fopen.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "common/config.h"
#include "common/misc.h"

namespace talvern {

std::FILE* fopen_expand_name(std::optional<std::string_view> name, const char* mode) {
  if (!name) return nullptr;
  std::string path = str_expand_name(*name);
  // Commands run by the package (the archiver) must not inherit our files.
  std::string m = mode;
  if (m.find('e') == std::string::npos) m += 'e';
  return std::fopen(path.c_str(), m.c_str());
}

std::FILE* xfopen(std::optional<std::string_view> name, const char* mode) {
  if (!name) return nullptr;
  std::FILE* fp = fopen_expand_name(name, mode);
  struct stat sb;
  // A directory opens for reading but reads as nothing: the run would go on
  // with none of the settings its operator meant.
  if (fp && ::fstat(::fileno(fp), &sb) == 0 && S_ISDIR(sb.st_mode)) {
    std::fclose(fp);  // opened for reading a directory: nothing written to lose
    fp = nullptr;
    errno = EISDIR;
  }
  if (!fp) xfopen_failed(*name);
  return fp;
}

std::FILE* libfopen(std::string_view name, const char* mode) {
  return xfopen(cut(cf_libdir() + "/" + std::string(name), k_path_max), mode);
}

std::FILE* spoolfopen(std::string_view name, const char* mode) {
  return xfopen(cut(cf_spooldir() + "/" + std::string(name), k_path_max), mode);
}

}  // namespace talvern
