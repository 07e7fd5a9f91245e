/*
 * Turns pdcnn-batch's command line into a BatchArgs with CLI11. The options are bound by reference
 * to the fields of `args`, so a successful parse fills them directly; the checks that follow need
 * the parsed values. When parsing fails, the error is printed with the usage and a hint: either
 * the option that was likely mistyped, or how to pass a recording whose name starts with '-'. The
 * result is an exit status when the program should stop, or nullopt when it should go on.
 */
#include "batch_cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>

#ifndef PDCNN_BATCH_VERSION
#define PDCNN_BATCH_VERSION "unknown"
#endif

namespace pdcnn {

namespace {

constexpr const char* kUsage =
    "Usage: pdcnn-batch [--model DIR] [--format csv|jsonl] [--images DIR] [--output FILE|-]\n"
    "                   [--files-from FILE|- [-0]] [--] SIGNAL...";

// Single-character edits (insert, delete, replace, swap of neighbours) from
// a to b: how far a typed name is from an option's.
size_t edit_distance(const std::string& a, const std::string& b) {
    // d[i][j] holds the edits from the first i characters of a to the first j of b; row 0 and
    // column 0 count pure inserts or deletes.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // Swapping two neighbours costs one edit, so "--fromat" is 1 away from "--format"
            // rather than 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// A usage error's hint for an argument starting with '-' that is no option:
// the option it most likely meant (at most two edits away, or shortened),
// or else how to name a recording whose name starts with '-'.
std::string dash_hint(int argc, char** argv) {
    static const char* const kOptions[] = {"--model", "--format", "--images", "--output", "--files-from",
                                           "-0", "--null", "--help", "-h", "--version"};
    // Everything after "--" is a recording, so scanning stops there.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        // A lone "-" (stdin or stdout) and arguments not starting with '-' are skipped.
        if (a.size() < 2 || a[0] != '-') continue;
        // "--output=x" is judged by its name alone.
        const std::string name = a.substr(0, a.find('='));
        if (std::find(std::begin(kOptions), std::end(kOptions), name) != std::end(kOptions)) continue;
        const char* meant = nullptr;
        // Only suggestions under 3 edits are made; exact option names were already skipped above.
        size_t fewest = 3;
        for (const char* option : kOptions) {
            // A name longer than 3 characters that starts an option counts as one edit, e.g.
            // "--mod" against "--model".
            const bool shortened = name.size() > 3 && std::strncmp(option, name.c_str(), name.size()) == 0;
            const size_t edits = shortened ? 1 : edit_distance(name, option);
            // Two-character options such as "-0" are never suggested; on a tie, the earlier option
            // in the list wins.
            if (std::strlen(option) > 2 && edits < fewest) fewest = edits, meant = option;
        }
        if (meant) return "Unknown option " + name + ": did you mean " + meant + "?\n";
        // Only the first unknown dash argument gets a hint.
        return "A recording named " + a + "? Put -- before it (-- " + a + ") or write ./" + a + ".\n";
    }
    return "";
}

int usage_error(const std::string& what, const std::string& hint = "") {
    std::fprintf(stderr, "pdcnn-batch: %s\n%s%s\nRun 'pdcnn-batch --help' for more.\n", what.c_str(), hint.c_str(),
                 kUsage);
    return kCannotStart;
}

}  // namespace

std::optional<int> parse_batch_args(int argc, char** argv, BatchArgs& args) {
    CLI::App app{"Classifies recorded discharge signals with one load of the network and writes one\n"
                 "table row per recording (CSV, or JSON Lines), in the order given.",
                 "pdcnn-batch"};
    std::string format_name = "csv";
    // References, so CLI11 writes straight into args.
    std::string &model_dir = args.model_dir, &images_dir = args.images_dir, &output_path = args.output_path,
                &files_from = args.files_from;
    bool& nul_separated = args.nul_separated;
    std::vector<std::string>& signals = args.signals;
    app.add_option("--model", model_dir, "Folder of the ten parameter files (default ./dataset)")
        ->type_name("DIR");
    app.add_option("--format", format_name, "Table format: csv (default) or jsonl")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"csv", "jsonl"}));
    app.add_option("--images", images_dir,
                   "Also write each recording's image as DIR/<name>.png and .npy (never replacing a file)")
        ->type_name("DIR");
    app.add_option("--output", output_path,
                   "Write the table to FILE (complete or not at all), not stdout; - is stdout")
        ->type_name("FILE");
    app.add_option("--files-from", files_from, "Also classify the recordings listed in FILE (- for stdin), one a line")
        ->type_name("FILE");
    app.add_flag("-0,--null", nul_separated, "The --files-from list is NUL-separated (find -print0)");
    app.add_option("SIGNAL", signals, "Recordings (.txt or .npy) and folders of them")->type_name("PATH");
    app.set_version_flag("--version", std::string("pdcnn-batch ") + PDCNN_BATCH_VERSION);
    app.footer(
        "Columns: path, samples, bad_lines, long_lines, extra_text_lines, nonfinite_samples, max, mean,\n"
        "std, discharge, confidence, score0..score3, label, note, error, ood_score, ood_flag (the last two\n"
        "from the model folder's ood.txt, if any).\n"
        "Exit status: 0 every recording classified, 1 some recording failed (see its error),\n"
        "2 nothing done (usage error, broken model, table not writable, images would replace a file).");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // app.exit prints the help or version text and gives its status.
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what(), dash_hint(argc, argv));
    }
    // CLI11 accepts an empty value such as --model "", so count() tells a given option from an
    // untouched default.
    for (const char* option : {"--model", "--images", "--output", "--files-from"}) {
        const std::string* value = option == std::string("--model")    ? &model_dir
                                   : option == std::string("--images") ? &images_dir
                                   : option == std::string("--output") ? &output_path
                                                                       : &files_from;
        if (app.count(option) && value->empty()) return usage_error(std::string(option) + " was given an empty name");
    }
    // Checked only after the parse, since -0 may come before --files-from on the line.
    if (nul_separated && files_from.empty()) return usage_error("-0 applies to a --files-from list");
    if (signals.empty() && files_from.empty())
        return usage_error("no recordings given (SIGNAL... or --files-from)", dash_hint(argc, argv));
    // The IsMember check already limits format_name to csv or jsonl.
    args.format = format_name == "jsonl" ? TableFormat::jsonl : TableFormat::csv;
    return std::nullopt;
}

}  // namespace pdcnn
