// Times every step of the listener's per-message path beside its plain baseline, in the same
// binary and the same run, and prints how many times faster each step is. Nothing is timed
// unless every step first gives exactly what its baseline gives.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <functional>
#include <iomanip>
#include <map>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "baselines.h"
#include "bench_checks.h"
#include "bench_inputs.h"
#include "descriptions/description_loader.h"
#include "descriptions/pgn_table.h"
#include "output/field_decoder.h"
#include "output/json_record.h"
#include "output/output_stream.h"
#include "output/raw_line.h"
#include "reassembly/fast_packet.h"

namespace
{

using writer = void (*)(uint32_t, uint8_t, int32_t, const uint8_t *);

// What the table holds now; the benchmarks run in any order, and each sets up its own.
enum class table_kind { none, json, lookup, fast_packet };
// Kept in step with what use_table last loaded, so that a benchmark whose table is already in
// place loads nothing; anything that loads or clears the table by another route must set it back
// to none.
table_kind loaded = table_kind::none;

void use_table(table_kind kind)
{
    // Benchmarks of one kind that run one after another load the table only once.
    if (loaded == kind)
        return;
    if (kind == table_kind::json) {
        load_text(json_description_text());
    } else if (kind == table_kind::fast_packet) {
        // Only one entry, marking 129029 as fast-packet, the PGN that time_reassembly passes to
        // assemble_message.
        load_text("[PGN_129029]\nfast_packet = yes\n");
    } else {
        clear_table();
        // Every other kind, including none, gets one bare entry per PGN of lookup_table_pgns, 256
        // in table order; the result of append_entry is not checked.
        for (uint32_t pgn : lookup_table_pgns())
            (void)append_entry(pgn);
    }
    loaded = kind;
}

// A message that a writer and its baseline print: "print_" and "printf_" before the name are
// their benchmarks' names.
struct writer_case {
    std::string name;
    writer listener;
    writer baseline;
    uint32_t pgn;
    int32_t length;
    std::vector<uint8_t> payload;
    // Least speed-up accepted; 0.0 means none, since print_ratios checks only targets above zero.
    double target;
};

std::vector<writer_case> writer_cases()
{
    std::vector<writer_case> cases;
    // Lengths 0 and 4096 (PAYLOAD_MAX) are the ends of the range; only the 8-byte line carries a
    // target, 8.0.
    for (int32_t length : {0, 8, 223, 4096}) {
        cases.push_back({"raw_line/" + std::to_string(length), print_raw_line, printf_raw_line,
                         TYPICAL_PGN, length, sample_payload(length), length == 8 ? 8.0 : 0.0});
    }
    cases.push_back({"json_record/typical", print_json_record, printf_json_record, TYPICAL_PGN,
                     TYPICAL_LENGTH, sample_payload(TYPICAL_LENGTH), 4.0});
    cases.push_back({"json_record/full", print_json_record, printf_json_record, FULL_PGN,
                     FULL_LENGTH, sample_payload(FULL_LENGTH), 0.0});
    cases.push_back({"json_record/lookups", print_json_record, printf_json_record, LOOKUPS_PGN,
                     LOOKUPS_LENGTH, lookups_payload(), 0.0});
    return cases;
}

// Only the JSON writers read the table; the raw-line writers run against whatever table is loaded.
void use_table_of(writer write)
{
    if (write == print_json_record || write == printf_json_record)
        use_table(table_kind::json);
}

void time_writer(benchmark::State &state, writer write, const writer_case &c)
{
    use_table_of(write);
    for (auto _ : state)
        write(c.pgn, 35, c.length, c.payload.data());
    state.SetItemsProcessed(state.iterations());
}

// Each iteration decodes at another offset of a random payload, so that both signs occur.
// One frame per iteration, with open_messages messages of 9 bytes (two frames each) in
// progress from as many sources: every frame 0 opens a message and every frame 1 completes one.
void time_reassembly(benchmark::State &state, int open_messages)
{
    use_table(table_kind::fast_packet);
    // Clears messages left open by an earlier run or repetition, so every run starts from the same
    // empty state.
    drop_unfinished_messages();
    std::vector<std::array<uint8_t, 8>> frames;
    for (int counter = 0; counter < 2; counter++) {
        for (int source = 0; source < open_messages; source++)
            frames.push_back({static_cast<uint8_t>(0x20 | counter), 9, 1, 2, 3, 4, 5, 6});
    }

    std::size_t at = 0;
    int whole = 0;
    for (auto _ : state) {
        assembled_message message;
        // Frames hold every counter-0 frame before every counter-1 frame, each block open_messages
        // long, so at % open_messages pairs each frame with its own source: with 64 open, at = 70
        // is source 6's counter-1 frame, which completes the message its frame 6 opened.
        uint8_t source = static_cast<uint8_t>(at % static_cast<std::size_t>(open_messages));
        // The sum of completed messages goes to DoNotOptimize below, so the calls cannot be
        // dropped.
        whole += assemble_message(129029, source, 8, frames[at].data(), &message);
        at = at + 1 == frames.size() ? 0 : at + 1;
    }
    benchmark::DoNotOptimize(whole);
    state.SetItemsProcessed(state.iterations());
}

void time_decoder(benchmark::State &state, bool literal, int length)
{
    // The last of the check payloads, 4096 bytes long.
    std::vector<uint8_t> payload = check_payloads().back();
    field_spec field{};
    field.type = 's';
    field.length = length;
    field.scale = 0.0001;
    // A signed field with both scale and offset, so the timed call goes through sign extension and
    // the arithmetic; every other member of field is zeroed.
    field.offset = -1.5;

    int32_t start = 0;
    for (auto _ : state) {
        field.start = start;
        // Offsets cycle 0 to 255, so the widest 64-bit field ends at byte 263, well inside the
        // 4096-byte payload.
        start = (start + 1) & 255;
        if (literal) {
            double value;
            // Both the returned value and the decoded value are kept, so neither computation can
            // be removed.
            benchmark::DoNotOptimize(literal_decode_field(payload.data(), field, &value));
            benchmark::DoNotOptimize(value);
        } else {
            benchmark::DoNotOptimize(decode_field(payload.data(), field));
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Must be absent from the lookup table; the check below skips the benchmark with an error
// otherwise, and print_ratios then leaves that pair out.
constexpr uint32_t LOOKUP_MISSING_PGN = 127250;

void time_lookup(benchmark::State &state, const pgn_entry *(*find)(uint32_t), uint32_t pgn)
{
    use_table(table_kind::lookup);
    if (pgn == LOOKUP_MISSING_PGN && find(pgn) != nullptr) {
        state.SkipWithError("the missing PGN is in the table");
        return;
    }

    for (auto _ : state) {
        // Hides the PGN from the optimizer each iteration, so the search cannot be hoisted out of
        // the loop as a constant.
        benchmark::DoNotOptimize(pgn);
        benchmark::DoNotOptimize(find(pgn));
    }
    state.SetItemsProcessed(state.iterations());
}

void time_loader(benchmark::State &state, void (*load)(FILE *))
{
    std::string text = full_description_text();
    // Every iteration clears and overwrites the table, so the next use_table must reload whatever
    // it needs.
    loaded = table_kind::none;

    for (auto _ : state) {
        // Clearing is part of what is timed, for the listener and the baseline alike.
        clear_table();
        FILE *file = text_stream(text);
        load(file);
        std::fclose(file);
    }
    state.SetItemsProcessed(state.iterations());
}

void listener_load(FILE *file)
{
    (void)load_descriptions_from(file);
}

// A step of the listener and its baseline; the speed-up is the baseline's time over the
// listener's. A target, where there is one, is the least speed-up accepted.
struct pairing {
    std::string listener;
    std::string baseline;
    double target;
};
// Filled by add_pair in registration order and walked in that order by print_ratios.
std::vector<pairing> pairings;

void add_pair(const std::string &listener, const std::string &baseline, double target,
              const std::function<void(benchmark::State &)> &time_listener,
              const std::function<void(benchmark::State &)> &time_baseline)
{
    benchmark::RegisterBenchmark(listener.c_str(), time_listener);
    benchmark::RegisterBenchmark(baseline.c_str(), time_baseline);
    pairings.push_back({listener, baseline, target});
}

void register_benchmarks()
{
    for (const writer_case &c : writer_cases()) {
        add_pair(
            "print_" + c.name, "printf_" + c.name, c.target,
            [=](benchmark::State &s) { time_writer(s, c.listener, c); },
            [=](benchmark::State &s) { time_writer(s, c.baseline, c); });
    }

    for (int length : {8, 16, 32, 64}) {
        std::string bits = "/" + std::to_string(length);
        add_pair(
            "decode_field" + bits, "literal_decode_field" + bits, 0.0,
            [=](benchmark::State &s) { time_decoder(s, false, length); },
            [=](benchmark::State &s) { time_decoder(s, true, length); });
    }

    std::vector<uint32_t> table = lookup_table_pgns();
    struct lookup {
        const char *name;
        uint32_t pgn;
    };
    // The table's first and last PGNs, so that print_ratios can compare the cost of finding each
    // end.
    for (lookup l : {lookup{"first", table.front()}, lookup{"last", table.back()},
                     lookup{"missing", LOOKUP_MISSING_PGN}}) {
        std::string which = std::string("/") + l.name;
        add_pair(
            "find_entry" + which, "scan_find_entry" + which, 0.0,
            [=](benchmark::State &s) { time_lookup(s, find_entry, l.pgn); },
            [=](benchmark::State &s) { time_lookup(s, scan_find_entry, l.pgn); });
    }

    // A single open message against every slot filled; this pair has no baseline, and print_ratios
    // compares its two times directly.
    for (int open : {1, FAST_PACKET_SLOTS}) {
        std::string name = "assemble_message/" + std::to_string(open) + "_open";
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State &s) { time_reassembly(s, open); });
    }

    add_pair(
        "load_descriptions_from/256x16", "sscanf_load_descriptions/256x16", 0.0,
        [](benchmark::State &s) { time_loader(s, listener_load); },
        [](benchmark::State &s) { time_loader(s, sscanf_load_descriptions); });
}

// The console report, and beside it each benchmark's CPU time per iteration: the median of the
// repetitions when there are several.
class ratio_reporter : public benchmark::ConsoleReporter
{
  public:
    explicit ratio_reporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        // The console table is printed first; the times are only recorded.
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // A run that failed or was skipped records nothing, so time_of reports it as not run.
            if (run.error_occurred)
                continue;
            double ns =
                run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            std::string name = run.run_name.str();
            // With repetitions the median aggregate is kept; single iteration runs are gathered as
            // samples for time_of.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[name] = ns;
            else if (run.run_type == Run::RT_Iteration)
                samples[name].push_back(ns);
        }
    }

    // ns per iteration, or a negative number for a benchmark that did not run.
    double time_of(const std::string &name) const
    {
        // A reported median is used when there is one; otherwise the middle of the sorted samples,
        // the upper middle when their count is even: of four samples, index 2.
        auto median = medians.find(name);
        if (median != medians.end())
            return median->second;
        auto found = samples.find(name);
        if (found == samples.end() || found->second.empty())
            return -1;
        std::vector<double> sorted = found->second;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }

  private:
    std::map<std::string, double> medians;
    std::map<std::string, std::vector<double>> samples;
};

// Returns whether every target was met.
bool print_ratios(std::ostream &out, const ratio_reporter &reporter)
{
    bool all_met = true;

    out << "\nSpeed-up of the listener over its baseline (baseline CPU time / listener CPU time, "
           "same run):\n";
    for (const pairing &p : pairings) {
        double ours = reporter.time_of(p.listener);
        double theirs = reporter.time_of(p.baseline);
        // Pairs with a side that did not run, filtered out or failed, are left out and count as
        // neither met nor missed.
        if (ours <= 0 || theirs <= 0)
            continue;
        // Baseline over listener: 800 ns against 100 ns prints 8.0x, which meets a target of 8.
        double ratio = theirs / ours;
        out << "  " << std::left << std::setw(32) << p.listener << std::setw(34) << p.baseline
            << std::right << std::fixed << std::setprecision(1) << std::setw(8) << ratio << "x";
        if (p.target > 0) {
            bool met = ratio >= p.target;
            all_met = all_met && met;
            out << "   target >= " << p.target << "x: " << (met ? "met" : "MISSED");
        }
        out << "\n";
    }

    double first = reporter.time_of("find_entry/first");
    double last = reporter.time_of("find_entry/last");
    if (first > 0 && last > 0) {
        // Larger over smaller, so the order of the two does not matter: 10 ns and 18 ns give
        // 1.80x, which is met.
        double spread = std::max(first, last) / std::min(first, last);
        bool met = spread <= 2.0;
        all_met = all_met && met;
        out << "  " << std::left << std::setw(66) << "find_entry/last against find_entry/first"
            << std::right << std::setprecision(2) << std::setw(8) << spread
            << "x   target <= 2x apart: " << (met ? "met" : "MISSED") << "\n";
    }

    double alone = reporter.time_of("assemble_message/1_open");
    double busy =
        reporter.time_of("assemble_message/" + std::to_string(FAST_PACKET_SLOTS) + "_open");
    if (alone > 0 && busy > 0) {
        // Only a slower busy case counts against the target; a busy case that is faster gives a
        // value below 1.
        double spread = busy / alone;
        bool met = spread <= 2.0;
        all_met = all_met && met;
        out << "  " << std::left << std::setw(66) << "a frame with 64 messages open against one"
            << std::right << std::setprecision(2) << std::setw(8) << spread
            << "x   target <= 2x: " << (met ? "met" : "MISSED") << "\n";
    }
    return all_met;
}

bool has_flag(int argc, char **argv, const char *prefix)
{
    for (int i = 1; i < argc; i++) {
        // A prefix match, so --benchmark_repetitions=3 counts.
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0)
            return true;
    }
    return false;
}

// Standard output on /dev/null, and the writers set up as the listener sets them up once its
// standard output is in place: on /dev/null, whose writes never wait, they hold nothing back.
bool write_to_dev_null()
{
    // Everything the writers print afterwards lands on /dev/null instead of the report.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("/dev/null");
        return false;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    // The set handed over is built from empty with exactly SIGINT, SIGTERM and SIGHUP.
    hold_during_writes(stop_signals);
    return true;
}

// --repeat NAME COUNT: one writer's benchmark body COUNT times and nothing else, for counting its
// instructions under callgrind (bench/instructions.sh); no checks, no timing.
int repeat_writer(const char *name, const char *count_text)
{
    char *end;
    long count = std::strtol(count_text, &end, 10);
    // Trailing characters and negative counts are refused; a count of 0 sets up and flushes
    // without writing.
    if (*end != '\0' || count < 0) {
        std::fprintf(stderr, "hot_path_bench: --repeat: %s is not a count\n", count_text);
        return 2;
    }
    for (const writer_case &c : writer_cases()) {
        writer write = nullptr;
        // The name must match a whole benchmark name, prefix included; the first case that matches
        // is used.
        if ("print_" + c.name == name)
            write = c.listener;
        else if ("printf_" + c.name == name)
            write = c.baseline;
        if (write == nullptr)
            continue;

        use_table_of(write);
        // Set up after the table is loaded and before the loop, as in main before timing.
        if (!write_to_dev_null())
            return 1;
        for (long i = 0; i < count; i++)
            write(c.pgn, 35, c.length, c.payload.data());
        // Buffered output is written out inside the counted run, and a write failure becomes exit
        // status 1.
        if (std::fflush(stdout) != 0) {
            std::perror("fflush");
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "hot_path_bench: --repeat: no writer benchmark %s\n", name);
    // Status 2 for bad arguments, as for a bad count; 1 for failures while running.
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // Only exactly three arguments after the program name select this mode; anything else goes to
    // the benchmark library.
    if (argc == 4 && std::strcmp(argv[1], "--repeat") == 0)
        return repeat_writer(argv[2], argv[3]);

    // The report keeps the descriptor that standard output has now; what is timed writes to
    // /dev/null.
    int report_fd = dup(1);
    // The duplicate is taken before stdout is moved to /dev/null, so the report still reaches the
    // original output.
    if (report_fd < 0) {
        std::perror("dup");
        return 1;
    }
    __gnu_cxx::stdio_filebuf<char> report_buffer(report_fd, std::ios::out);
    std::ostream report(&report_buffer);

    bool require_targets = false;
    std::vector<char *> args(argv, argv + argc);
    // Removed before Initialize, which would otherwise report it as unrecognized; begin() + 1
    // keeps the program name.
    args.erase(std::remove_if(args.begin() + 1, args.end(),
                              [&](char *arg) {
                                  bool found = std::strcmp(arg, "--require-targets") == 0;
                                  require_targets = require_targets || found;
                                  return found;
                              }),
               args.end());
    std::string repetitions = "--benchmark_repetitions=5";
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_display_aggregates_only=true";
    // The defaults apply only when the command line sets no repetitions; the strings live until
    // main returns, since args points into them.
    if (!has_flag(argc, argv, "--benchmark_repetitions")) {
        args.push_back(repetitions.data());
        args.push_back(interleaving.data());
        args.push_back(aggregates.data());
    }
    int arg_count = static_cast<int>(args.size());
    benchmark::Initialize(&arg_count, args.data());
    // Initialize removes the flags it knows; anything left over ends the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(arg_count, args.data()))
        return 1;

    report << "Checking that every step gives exactly what its baseline gives..." << std::endl;
    // Stops at the first check that fails, before anything is redirected, registered or timed.
    if (!check_fixed4() || !check_raw_lines() || !check_json_records() || !check_stored_texts() ||
        !check_decoding() || !check_lookups() || !check_loading())
        return 1;
    report << "All outputs equal, byte for byte." << std::endl;

    // Redirected only after the checks and before the benchmarks are registered and run.
    if (!write_to_dev_null())
        return 1;

    register_benchmarks();
    ratio_reporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    // Both streams go to the saved descriptor, since stdout is now /dev/null.
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Runs after RunSpecifiedBenchmarks, which filled the reporter's times.
    bool met = print_ratios(report, reporter);
    // Written out before Shutdown and the return, so the ratios are not left in the buffer.
    report.flush();
    benchmark::Shutdown();

    // Missed targets change the exit status only under --require-targets; otherwise they are just
    // printed.
    return require_targets && !met ? 1 : 0;
}
