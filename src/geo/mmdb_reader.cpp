/*
 * Answers lookups by address from a database file that may be replaced while the program runs.
 * lookup gets a handle from current, which has refresh stat the file when a check is due and opens
 * it again when its identity differs from that of the held handle. mu_ guards the shared state but
 * is not held during stat, open or the lookup itself. Shared ownership of the handle keeps an old
 * mapping alive until the last lookup using it ends.
 */
#include "geo/mmdb_reader.h"

#include <maxminddb.h>
#include <netdb.h>
#include <string.h>
#include <sys/stat.h>

#include <cinttypes>

namespace qv {

struct MMDBReader::Handle {
  MMDB_s db{};
  // Set only after MMDB_open succeeds, so a handle whose open failed is destroyed without
  // MMDB_close.
  bool opened = false;
  ~Handle() {
    if (opened) MMDB_close(&db);
  }
};

MMDBReader::MMDBReader(std::string path, std::chrono::steady_clock::duration recheck)
    : path_(std::move(path)), recheck_(recheck) {}
MMDBReader::~MMDBReader() = default;

void MMDBReader::refresh() {
  const auto t = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (checked_ && t - checkedAt_ < recheck_) return;
  }
  // Runs without the lock, so a slow file system does not block other threads; two of them may
  // both stat the file.
  struct stat st;
  const bool found = ::stat(path_.c_str(), &st) == 0;
  const int statErrno = found ? 0 : errno;
  std::lock_guard lock(mu_);
  checked_ = true;
  checkedAt_ = t;
  exists_ = found && !S_ISDIR(st.st_mode);
  statErrno_ = statErrno;
  // After a failed stat seen_ keeps its former value; current tests statErrno_ first and so does
  // not compare it.
  if (found) seen_ = Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

bool MMDBReader::exists() {
  refresh();
  std::lock_guard lock(mu_);
  return exists_;
}

Result<std::shared_ptr<MMDBReader::Handle>> MMDBReader::current() {
  refresh();
  Identity id;
  {
    std::lock_guard lock(mu_);
    if (statErrno_ != 0) return {nullptr, errorf("open {}: {}", path_, strerror(statErrno_))};
    if (handle_ && identity_ == seen_) return {handle_, {}};
    // Taken before the open: if the file is replaced in between, the new handle carries the older
    // identity, and the next check finds a difference and opens once more.
    id = seen_;
  }
  // Opened without the lock held: mapping a large database does not stall
  // lookups that still use the previous handle.
  auto h = std::make_shared<Handle>();
  int rc = MMDB_open(path_.c_str(), MMDB_MODE_MMAP, &h->db);
  if (rc != MMDB_SUCCESS) {
    // MMDB_open leaves nothing to close on failure.
    return {nullptr, errorf("open {}: {}", path_, MMDB_strerror(rc))};
  }
  h->opened = true;
  std::lock_guard lock(mu_);
  handle_ = h;
  identity_ = id;
  return {h, {}};
}

namespace {

// The text of one entry value, as the lookup program prints it (without the
// quotes and type word).
Result<std::string> valueText(const MMDB_entry_data_s& d) {
  switch (d.type) {
    case MMDB_DATA_TYPE_UTF8_STRING:
      return {std::string(d.utf8_string, d.data_size), {}};
    case MMDB_DATA_TYPE_UINT16:
      return {std::to_string(d.uint16), {}};
    case MMDB_DATA_TYPE_UINT32:
      return {std::to_string(d.uint32), {}};
    case MMDB_DATA_TYPE_UINT64:
      return {std::to_string(d.uint64), {}};
    case MMDB_DATA_TYPE_INT32:
      return {std::to_string(d.int32), {}};
    case MMDB_DATA_TYPE_BOOLEAN:
      return {d.boolean ? "true" : "false", {}};
    case MMDB_DATA_TYPE_DOUBLE:
      // Prints six decimals: 51.5 becomes "51.500000".
      return {fmt::format("{:f}", d.double_value), {}};
    case MMDB_DATA_TYPE_FLOAT:
      return {fmt::format("{:f}", d.float_value), {}};
    default:
      return {{}, Error::make("value is not a scalar")};
  }
}

}  // namespace

Result<std::vector<Result<std::string>>> MMDBReader::lookup(const std::string& ip, const std::vector<DataPath>& paths) {
  auto [h, err] = current();
  if (!err.ok()) return {{}, err};

  int gaiError = 0, mmdbError = MMDB_SUCCESS;
  MMDB_lookup_result_s res = MMDB_lookup_string(&h->db, ip.c_str(), &gaiError, &mmdbError);
  if (gaiError != 0) return {{}, errorf("error from getaddrinfo for {}: {}", ip, gai_strerror(gaiError))};
  if (mmdbError != MMDB_SUCCESS) return {{}, errorf("got an error from libmaxminddb: {}", MMDB_strerror(mmdbError))};

  std::vector<Result<std::string>> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    // A missing entry fails each path separately, so out keeps one result per path, in the order
    // of paths.
    if (!res.found_entry) {
      out.push_back({{}, errorf("could not find an entry for this IP address ({})", ip)});
      continue;
    }
    std::vector<const char*> path(p.begin(), p.end());
    // MMDB_aget_value reads keys until a null pointer, so the list needs this end mark.
    path.push_back(nullptr);
    MMDB_entry_data_s data{};
    int rc = MMDB_aget_value(&res.entry, &data, path.data());
    if (rc != MMDB_SUCCESS) {
      out.push_back({{}, errorf("got an error looking up the entry data - {}", MMDB_strerror(rc))});
      continue;
    }
    if (!data.has_data) {
      out.push_back({{}, Error::make("no data for this lookup path")});
      continue;
    }
    out.push_back(valueText(data));
  }
  return {std::move(out), {}};
}

}  // namespace qv
