/*
 * Keeps one child process running and records its state as it changes. manageExporterWith checks
 * the configuration, builds the argument list with readArgsFile, then repeats start, wait and
 * pause until a stop is requested or the pause function returns false. manageExporter runs the
 * same loop with sleepFor as the pause. The restart count, last exit and current pause are locals
 * carried from run to run.
 */
#include "observers/exporter.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/line_reader.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/worker.h"
#include "observers/line_scan.h"

namespace qv {

Result<std::vector<std::string>> readArgsFile(const std::string& path) {
  Result<std::vector<std::string>> out;
  if (path.empty()) return out;
  LineScan scan = scanLines(path, [&](std::string_view raw) {
    std::string_view line = trimSpace(raw);
    // '#' marks a comment only at the start of a line, and quotes have no meaning: the line `--a
    // "b c" #d` gives --a, "b, c" and #d.
    if (line.empty() || line.front() == '#') return;
    // Split at runs of white space (the same white space trimSpace removes).
    size_t i = 0;
    while (i < line.size()) {
      DecodedRune r = decodeRune(line, i);
      if (isSpaceRune(r.rune) && r.valid) {
        i += static_cast<size_t>(r.size);
        continue;
      }
      size_t start = i;
      while (i < line.size()) {
        DecodedRune s = decodeRune(line, i);
        // An invalid byte does not count as white space and stays in the argument as it is.
        if (s.valid && isSpaceRune(s.rune)) break;
        i += static_cast<size_t>(s.size);
      }
      out.value.emplace_back(line.substr(start, i - start));
    }
  });
  out.error = scan.error;
  return out;
}

std::chrono::seconds nextExporterPause(std::chrono::seconds pause) {
  // The test comes before the doubling, so 16 seconds becomes 32 and then stays there.
  return pause < std::chrono::seconds(30) ? pause * 2 : pause;
}

namespace {

ExporterStatus exporterRecord(bool enabled, bool running, int64_t pid, uint64_t restarts, std::string lastError,
                              std::string lastExit, Time at) {
  ExporterStatus r;
  r.Enabled = enabled;
  r.Running = running;
  r.PID = pid;
  r.Restarts = restarts;
  r.LastError = std::move(lastError);
  r.LastExit = std::move(lastExit);
  r.UpdatedAt = at;
  return r;
}

}  // namespace

void manageExporterWith(std::stop_token ctx, RuntimeRecords& state, const Config& cfg, const ExporterPauseFn& pause) {
  Time started = now();
  if (!cfg.ExporterEnabled) {
    state.SetExporterStatus(exporterRecord(false, false, 0, 0, "disabled", "", started));
    return;
  }
  struct stat st {};
  // A binary that cannot be found ends the worker; it is not looked for again.
  if (::stat(cfg.ExporterBinary.c_str(), &st) != 0) {
    state.SetExporterStatus(
        exporterRecord(true, false, 0, 0, fileError("stat", cfg.ExporterBinary, errno).message(), "", started));
    return;
  }
  std::vector<std::string> argv = {cfg.ExporterBinary};
  {
    auto [args, err] = readArgsFile(cfg.ExporterArgsFile);
    if (!err.ok()) {
      // A missing file silently means no arguments.
      struct stat ast {};
      bool absent = ::stat(cfg.ExporterArgsFile.c_str(), &ast) != 0 && errno == ENOENT;
      if (!absent) state.SetExporterStatus(exporterRecord(true, false, 0, 0, err.message(), "", started));
    }
    // Arguments read before a failure are still passed on, and the exporter starts either way.
    argv.insert(argv.end(), args.begin(), args.end());
  }

  std::chrono::seconds wait = kExporterFirstPause;
  uint64_t restarts = 0;
  std::string lastExit;
  while (!ctx.stop_requested()) {
    auto [child, startErr] = ChildProcess::start(argv);
    if (!startErr.ok()) {
      state.SetExporterStatus(exporterRecord(true, false, 0, restarts, startErr.message(), lastExit, now()));
      if (!pause(ctx, wait)) return;
    } else {
      state.SetExporterStatus(
          exporterRecord(true, true, static_cast<int64_t>(child->pid()), restarts, "", lastExit, now()));
      // A stop request kills the child (and its process group) and reaps it.
      Error exitErr = child->wait(ctx);
      // Counts runs that ended, including one ended by a stop; a failed start does not count.
      restarts++;
      // Tested before exitErr is used, so a child ended by the stop is recorded as "stopped" and
      // not as a failure.
      if (ctx.stop_requested()) {
        state.SetExporterStatus(exporterRecord(true, false, 0, restarts, "", "stopped", now()));
        return;
      }
      lastExit = !exitErr.ok() ? exitErr.message() : std::string("exited");
      state.SetExporterStatus(exporterRecord(true, false, 0, restarts, "", lastExit, now()));
      if (!pause(ctx, wait)) return;
    }
    // The pause grows after failed starts and ended runs alike, and a long run does not set it
    // back.
    wait = nextExporterPause(wait);
  }
}

// cfg is taken by value, so the worker keeps its own copy while it runs; state is a reference and
// must outlive it.
void manageExporter(std::stop_token ctx, RuntimeRecords& state, Config cfg) {
  manageExporterWith(ctx, state, cfg, [](const std::stop_token& stop, std::chrono::seconds d) {
    return sleepFor(stop, d);
  });
}

}  // namespace qv
