/*
 * Keys log-file records by name and splits reload and rollback outcomes into separate success and
 * failure counters, so each attempt raises exactly one of the two.
 */
#include "telemetry/runtime_store.h"

#include <string>

namespace qv {

RuntimeStore::RuntimeStore(bool exporterEnabled) { exporter_.Enabled = exporterEnabled; }

void RuntimeStore::setLogFile(std::string_view name, const LogFileRuntime& r) { logFiles_[std::string(name)] = r; }

void RuntimeStore::countReload(bool ok) {
  if (ok) {
    counters_.Reloads += 1;
  } else {
    counters_.ReloadFailures += 1;
  }
}

void RuntimeStore::countRollback(bool ok) {
  if (ok) {
    counters_.Rollbacks += 1;
  } else {
    counters_.RollbackFailures += 1;
  }
}

}  // namespace qv
