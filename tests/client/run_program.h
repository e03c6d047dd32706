#pragma once
// Runs a program as a user would: arguments, environment, captured standard output and error,
// exit status; optionally a signal sent once standard output holds a given text.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ProgramResult {
  int exitStatus = -1;   // -1 when killed by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // replaces the environment
  // When set: once standard output contains `signalAfterOutput`, send `signal`.
  std::optional<std::string> signalAfterOutput;
  int signal = 0;
  // Called just before the signal is sent, while the program still runs.
  std::function<void()> beforeSignal;
  std::chrono::milliseconds timeout{10000};  // then SIGKILL
};

// The path of the built pontivex program.
std::string PontivexPath();

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const RunOptions& options = {});

}  // namespace testing_support
