// lpc2kflash-sim: flashes an image onto a simulated LPC part through the real
// flash module, loaded as a debug host loads it, and shows what a user wants
// to see: the part, each sector erased and programmed, the read-back and
// block CRCs, the modelled target time, the module's CPU time and the number
// of messages exchanged.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
// Windows runtimes spell these POSIX calls with a leading underscore, so the names are mapped here
// and main needs no platform test of its own.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "sim_job.h"
#if LPC2K_SIM_CPU_EMULATOR
#include "cpu_emulator_agent.h"
#endif

namespace {

const char* kProgram = "lpc2kflash-sim";
// A requested fault that never fired: the run did not test what was asked.
constexpr int kUnfiredFaultStatus = 3;

// The fault help goes in whole where the format has "%s", directly before the --help line, so that
// text must end with its own newline. The part names come from the same list find_part serves,
// which keeps the help in step with it.
void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: %s [options]\n"
               "Flashes an image onto a simulated LPC part through the flash module.\n"
               "With no options: a generated 64 KiB image onto a simulated LPC2148.\n\n"
               "  --part NAME      the simulated part (default LPC2148)\n"
               "  --image FILE     the image to program, raw binary from flash address 0\n"
               "  --db DIR         the directory holding flash/flash_chips_lpc2k.odb\n"
               "                   (default %s)\n"
               "  --module PATH    the flash module to load (default %s)\n"
               "  --log FILE       write the message traffic to FILE\n"
               "  --fault SPEC     inject a fault (may be given more than once):\n%s"
               "  --help           this text\n\n"
               "Exit status: 0 the simulated part holds the image; 1 the job failed;\n"
               "2 bad options; 3 a --fault never fired (the module never made the call it\n"
               "waits for, so the run did not exercise it), whatever else happened.\n\n"
               "Simulated parts:",
               kProgram, LPC2K_SIM_DATA_DIR, LPC2K_SIM_MODULE, sim::fault_help());
  for (const sim::PartSpec& p : sim::all_parts()) std::fprintf(out, " %s", p.name);
  std::fprintf(out, "\n");
}

// Returns the exit status so that main can report and leave in one statement. Every call comes
// before the target is built, so status 2 means that nothing was flashed.
int usage_error(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n(%s --help lists the options)\n", kProgram, text.c_str(), kProgram);
  return 2;
}

// A program-like image: vectors whose checksum word is right, then data.
std::vector<uint8_t> generated_image(const sim::PartSpec& part, size_t bytes) {
  // The image must hold at least the 32 bytes of the vector table, since the checksum step below
  // indexes them without a check.
  std::vector<uint8_t> image(bytes);
  uint32_t x = 0x2148u;
  for (uint8_t& b : image) {
    // A linear congruential generator with a fixed seed: each run yields the same image. The byte
    // is taken from bits 16 to 23 because the low bits of such a generator repeat after short
    // periods.
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  const uint32_t chk = sim::family_spec(part.family).checksumOffset;
  uint32_t sum = 0;
  for (uint32_t a = 0; a < 32; a += 4) {
    if (a == chk) continue;
    // The top byte is widened before its shift: as a promoted int, a value of 0x80 or more shifted
    // by 24 would not fit the sign bit.
    sum += image[a] | image[a + 1] << 8 | image[a + 2] << 16 | static_cast<uint32_t>(image[a + 3]) << 24;
  }
  // The two's complement makes the eight vector words add up to 0 modulo 2^32. A sum of 5 gives
  // 0xFFFFFFFB, stored low byte first as FB FF FF FF.
  const uint32_t word = 0u - sum;
  for (int i = 0; i < 4; ++i) image[chk + i] = static_cast<uint8_t>(word >> (8 * i));
  return image;
}

// Prints job progress in one of two ways: a bar redrawn in place on a terminal, or plain lines
// when the output goes to a file or pipe.
class Progress {
 public:
  explicit Progress(bool terminal) : terminal_(terminal) {}
  void line(const std::string& text) {
    // Ends an unfinished bar first, or the text would land on the bar's own line.
    clear();
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
  void update(const std::string& step, uint64_t done, uint64_t total) {
    if (!terminal_) {
      // rfind with position 0 tests the prefix only. Programming steps are left out of piped
      // output, where each update would add another line.
      if (step.rfind("programming", 0) != 0) std::printf("%s\n", step.c_str());
      std::fflush(stdout);
      return;
    }
    const int width = 30;
    // A total of 0 counts as complete, which also avoids dividing by zero. With 16384 of 65536
    // done, 16384 * 30 / 65536 gives 7 marks and 23 dots, shown as 25%.
    const int filled = total == 0 ? width : static_cast<int>(done * width / total);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(width, '.');
    // The carriage return redraws over the previous bar, and the step is padded to 24 columns so
    // that a shorter name wipes out a longer one.
    std::printf("\r[%s] %3d%% %-24s", bar.c_str(), total == 0 ? 100 : static_cast<int>(done * 100 / total),
                step.c_str());
    std::fflush(stdout);
    shown_ = true;
  }
  void clear() {
    if (shown_) std::printf("\n");
    shown_ = false;
  }

 private:
  bool terminal_;
  // True while the cursor stands on a bar that has no newline yet.
  bool shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string partName = "LPC2148", imagePath, logPath;
  sim::JobOptions options;
  options.dbDir = LPC2K_SIM_DATA_DIR;
  options.modulePath = LPC2K_SIM_MODULE;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    // Checked before the value is fetched, so an unknown option is reported as unknown even when
    // it is the last argument.
    const bool takesValue = arg == "--part" || arg == "--image" || arg == "--db" || arg == "--module" ||
                            arg == "--log" || arg == "--fault";
    if (!takesValue) return usage_error("unknown option " + arg);
    if (i + 1 >= argc) return usage_error(arg + " needs a value");
    // The next argument is taken as the value whatever it looks like, even if it starts with
    // dashes. A repeated option keeps its last value, except --fault, which collects them all.
    const std::string value = argv[++i];
    if (arg == "--part") partName = value;
    else if (arg == "--image") imagePath = value;
    else if (arg == "--db") options.dbDir = value;
    else if (arg == "--module") options.modulePath = value;
    else if (arg == "--log") logPath = value;
    else options.faults.push_back(value);
  }

  // Looked up after the loop because the image limit depends on the part, and --part may follow
  // --image on the command line.
  const sim::PartSpec* part = sim::find_part(partName);
  if (part == nullptr) return usage_error("unknown part \"" + partName + "\" (--help lists the simulated parts)");
  const uint32_t flashBytes = sim::flash_bytes(*part);
  if (imagePath.empty()) {
    // A part with less than 64 KiB of flash gets an image that fills it exactly.
    options.image = generated_image(*part, std::min<uint32_t>(64 * 1024, flashBytes));
  } else {
    std::ifstream in(imagePath, std::ios::binary);
    if (!in) return usage_error("cannot read the image file " + imagePath);
    // Stream buffer iterators copy the raw bytes; formatted reads would skip whitespace values.
    options.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return usage_error("cannot read the image file " + imagePath);
    if (options.image.empty()) return usage_error("the image file " + imagePath + " is empty");
    if (options.image.size() > flashBytes)
      return usage_error("the image file " + imagePath + " has " + std::to_string(options.image.size()) +
                         " bytes, more than the " + std::to_string(flashBytes) + " bytes of flash of the " +
                         part->name);
  }
  std::FILE* log = nullptr;
  if (!logPath.empty()) {
    // Opening truncates an existing file, so it waits until the part and image have passed their
    // checks.
    log = std::fopen(logPath.c_str(), "w");
    if (log == nullptr) return usage_error("cannot write the log file " + logPath);
    options.log = log;
  }

  sim::WallClock clock;
  // The target runs on the clock and the host on the target, so they are declared in that order
  // and destroyed in reverse.
  sim::Target target(*part, clock);
  sim::SimHost host(target);
#if LPC2K_SIM_CPU_EMULATOR
  sim::EmulatorAgentRunner agents(host);  // block CRCs by the target's own core
#endif
  Progress progress(isatty(fileno(stdout)) != 0);
  sim::JobEvents events;
  events.line = [&](const std::string& text) { progress.line(text); };
  events.progress = [&](const std::string& step, uint64_t done, uint64_t total) {
    progress.update(step, done, total);
  };
  std::printf("Flashing %zu bytes onto a simulated %s through %s\n", options.image.size(), part->name,
              options.modulePath.c_str());
  const sim::JobResult r = sim::run_flash_job(options, host, events);
  // Ends a bar left open by the last step before the summary is printed.
  progress.clear();
  if (log != nullptr) std::fclose(log);

  std::printf("Sectors erased: %u, bytes programmed: %llu\n", r.sectorsErased,
              static_cast<unsigned long long>(r.bytesProgrammed));
  std::printf("Target time (modelled): %.3f s\n", r.targetSeconds);
  std::printf("Module CPU time: %.3f s\n", r.moduleCpuSeconds);
  std::printf("Messages exchanged: %lld\n", static_cast<long long>(r.messages));
  for (const std::string& b : r.ruleBreaches) std::fprintf(stderr, "%s: rule broken: %s\n", kProgram, b.c_str());
  for (const std::string& f : r.unfiredFaults) std::fprintf(stderr, "%s: %s\n", kProgram, f.c_str());
  // An unfired fault outranks the job's own result: a failed job returns 3 instead of 1, and a
  // successful one 3 instead of 0.
  const int status = r.unfiredFaults.empty() ? 1 : kUnfiredFaultStatus;
  if (!r.ok) {
    std::fprintf(stderr, "%s: failed while %s: %s\n", kProgram, r.failedStep.c_str(), r.message.c_str());
    std::fprintf(stderr, "%s: the simulated flash is left as that step left it\n", kProgram);
    return status;
  }
  std::printf("Done: the %s holds the image\n", part->name);
  return r.unfiredFaults.empty() ? 0 : kUnfiredFaultStatus;
}
