#include "ExtraCaCertificates.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace node::crypto {
// Node's own (src/crypto/crypto_context.cc): adds the file's certificates to
// the root store, or writes node's warning. Libnode exports it, though no
// public header declares it.
void UseExtraCaCerts(const std::string& file);
}  // namespace node::crypto

namespace halvorn::runtime {
namespace {

constexpr char kVariable[] = "NODE_EXTRA_CA_CERTS";

// Where node would ignore the variable (its SafeGetenv).
bool SecureExecution() { return getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid(); }

}  // namespace

ExtraCaCertificates::ExtraCaCertificates() {
  if (SecureExecution()) return;
  const char* file = std::getenv(kVariable);
  if (!file) return;
  file_ = file;
  unsetenv(kVariable);
}

ExtraCaCertificates::~ExtraCaCertificates() {
  restore();
  wait();
}

void ExtraCaCertificates::restore() {
  if (file_ && !std::exchange(restored_, true)) setenv(kVariable, file_->c_str(), 1);
}

void ExtraCaCertificates::startReading() {
  // Node does nothing for an empty value either.
  if (!file_ || file_->empty() || reader_.joinable()) return;
  reader_ = std::thread([file = *file_] { node::crypto::UseExtraCaCerts(file); });
}

void ExtraCaCertificates::wait() {
  if (reader_.joinable()) reader_.join();
}

}  // namespace halvorn::runtime
