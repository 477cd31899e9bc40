// NODE_EXTRA_CA_CERTS, read beside the making of the environment instead of
// before it.
//
// Node 18 adds the file's certificates to its root store while it initialises
// the process (node::InitializeOncePerProcess), before anything else can run.
// With a system bundle (about 140 certificates) that is the largest part of a
// start, and nothing can use the store until script runs. So the variable is
// hidden from node's initialisation and the file is read on a thread of its
// own, by node's own function, while the main thread makes the environment;
// the start waits for it before the environment runs any script. What node
// does is otherwise kept: the same store, the same warning on standard error
// when the file cannot be read, and the variable in the environment for
// script and child processes. A process with secure execution (set-user-ID)
// is left to node, which ignores the variable then.
#pragma once

#include <optional>
#include <string>
#include <thread>

namespace halvorn::runtime {

class ExtraCaCertificates {
 public:
  // Takes the variable out of the environment; call it before node's
  // initialisation, on the main thread.
  ExtraCaCertificates();
  // Waits for the reading.
  ~ExtraCaCertificates();
  ExtraCaCertificates(const ExtraCaCertificates&) = delete;
  ExtraCaCertificates& operator=(const ExtraCaCertificates&) = delete;

  // Puts the variable back; call it once node's initialisation returned.
  void restore();
  // Starts reading the file, once node set OpenSSL up (its initialisation
  // succeeded). Nothing when the variable was not set.
  void startReading();
  // Returns once the file was read (at once when there is none).
  void wait();

 private:
  std::optional<std::string> file_;
  bool restored_ = false;
  std::thread reader_;
};

}  // namespace halvorn::runtime
