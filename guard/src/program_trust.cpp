#include "program_trust.h"

#include <cerrno>

#include "trust/file_trust.h"

namespace guard {

bool program_trusted(const std::string& path, std::string& why) {
  filetrust::TrustedFile file;
  // Links are followed where they are root's or ours in checked directories: programs are
  // often named through them (/bin on a merged /usr, alternatives). The file is started by
  // its path afterwards; nobody but root or the guard's user can change what that names.
  const int rc = filetrust::open_trusted(path, filetrust::Links::FollowTrusted, file, why);
  return rc != EPERM && rc != ELOOP;
}

}  // namespace guard
