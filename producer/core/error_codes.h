#pragma once
// The platform's error codes: what an answer's Error attribute carries and what the
// producer's calls return (ZRP.h names them for the application).
namespace zrp {

enum ErrorCode : int {
  kOk = 0,
  kOutOfRange = 1001,
  kNotSupported = 1002,
  kMissing = 1004,
  kNoResource = 1005,
  kFailed = 1006,
  kNoAnswer = 1011,
  kExists = 1012,
};

}  // namespace zrp
