#include "bridge/Embedding.h"

#include "halvorn/Assert.h"

namespace halvorn::bridge {
namespace {
// Constant-initialised, so that installing from another translation unit's
// static initialiser never races this one's.
const Embedding* installed = nullptr;
}  // namespace

void InstallEmbedding(const Embedding* embedding) {
  HALVORN_ASSERT(!installed && embedding);
  installed = embedding;
}

const Embedding& InstalledEmbedding() {
  HALVORN_ASSERT(installed);
  return *installed;
}

}  // namespace halvorn::bridge
