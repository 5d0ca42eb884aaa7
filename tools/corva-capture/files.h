// The files corva-capture reads and writes, taken by their literal names.
// An output is written whole into a new file beside the target and renamed
// over it only once complete, so the old file stays exactly as it was until
// the new one is in place, and a failure leaves nothing behind.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace corva::capture {

// Why a path cannot serve, found without writing anything. `usage` marks a
// path that can never serve, a mistake on the command line (a directory or
// a device as the target), against a file system that stands in the way.
struct PathProblem {
  std::string message;  // empty when nothing stands in the way
  bool usage = false;
  explicit operator bool() const { return !message.empty(); }
};

// An output: absent, or a regular file (a symbolic link to one is followed),
// in a directory that can take a new file.
PathProblem OutputProblem(const std::string& path);

// An input: a regular file that can be opened for reading.
PathProblem InputProblem(const std::string& path);

// Whether two paths name the same file: the same existing file under any of
// its names (hard links, symbolic links, "./"), or the same absent name in
// the same directory.
bool SameFile(const std::string& a, const std::string& b);

// Puts `bytes` at `path`, replacing a regular file there, by way of a new
// file in the target's directory that is synced, closed and renamed over the
// target. Returns what went wrong, empty on success.
// `written`, if given, is called once the bytes are in the temporary file,
// before it replaces the target.
std::string ReplaceFile(const std::string& path, std::span<const std::uint8_t> bytes,
                        const std::function<void()>& written = {});

// From now on SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary file
// of a ReplaceFile under way before they end the program as they would.
void RemoveTemporaryFilesOnSignals();

}  // namespace corva::capture
