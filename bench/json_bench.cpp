// Reading and writing control-API documents: a typical request and a
// document of about 4 KiB (the largest request the control socket takes),
// shaped like the port-forward list with strings, escapes and numbers.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <benchmark/benchmark.h>

#include "json/reader.hpp"

namespace {

// The port is the value BM_ReadSmallRequest looks up, so the arguments object and its host_port
// key must stay in step with the path used there.
const char SMALL_REQUEST[] =
    "{\"execute\":\"add_hostfwd\",\"arguments\":{\"proto\":\"tcp\",\"host_addr\":\"127.0.0.1\","
    "\"host_port\":8080,\"guest_addr\":\"10.0.2.100\",\"guest_port\":80}}";

// A list-shaped document just under 4096 bytes.
std::string request_sized_document()
{
    // The doubled backslashes leave the escapes in the JSON text itself, so the reader has to
    // decode a two-byte character, a surrogate pair and escaped quotes.
    std::string text = "{\"execute\":\"list_hostfwd\",\"note\":\"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\"\",\"entries\":[";
    for (int id = 1;; id++) {
        std::string entry = "{\"id\":" + std::to_string(id) +
                            ",\"proto\":\"tcp\",\"host_addr\":\"127.0.0.1\",\"host_port\":" +
                            std::to_string(8000 + id) + ",\"guest_addr\":\"10.0.2.100\",\"guest_port\":" +
                            std::to_string(id) + ",\"ratio\":0.25}";
        // The 3 covers a comma and the closing "]}", so the finished text never exceeds 4095
        // bytes. The opening is 75 bytes, entries 1 to 9 take 117 each and later ones 119 plus a
        // comma; entry 34 would pass the limit, so the result has 33 entries and 4018 bytes.
        if (text.size() + entry.size() + 3 > 4095)
            break;
        text += (id > 1 ? "," : "") + entry;
    }
    return text + "]}";
}

void BM_ReadRequestSized(benchmark::State &state)
{
    std::string text = request_sized_document();
    for (auto _ : state) {
        json_value *root = json_parse_text(text.c_str());
        if (!root) {
            state.SkipWithError("document does not read");
            break;
        }
        benchmark::DoNotOptimize(root);
        // Freeing the tree is inside the timed loop, so the figure covers building and releasing
        // it.
        json_free_value(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadRequestSized);

void BM_WriteRequestSized(benchmark::State &state)
{
    std::string text = request_sized_document();
    json_value *root = json_parse_text(text.c_str());
    // This is the length of the written text without its terminator, and throughput counts these
    // output bytes rather than those of the input.
    int size = json_text_size(root);
    for (auto _ : state) {
        char *out = json_to_text(root);
        if (!out) {
            state.SkipWithError("document does not write");
            break;
        }
        benchmark::DoNotOptimize(out);
        // The caller owns the text from json_to_text and releases it with free, at a cost that is
        // part of each iteration.
        free(out);
    }
    json_free_value(root);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.counters["bytes"] = size;
}
BENCHMARK(BM_WriteRequestSized);

void BM_SizePassRequestSized(benchmark::State &state)
{
    std::string text = request_sized_document();
    json_value *root = json_parse_text(text.c_str());
    int size = json_text_size(root);
    // The tree is built once outside the loop, so only the measuring of its text is timed.
    for (auto _ : state)
        benchmark::DoNotOptimize(json_text_size(root));
    json_free_value(root);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_SizePassRequestSized);

void BM_ReadSmallRequest(benchmark::State &state)
{
    for (auto _ : state) {
        json_value *root = json_parse_text(SMALL_REQUEST);
        // The lookup walks from the root through arguments to 8080, and must come before the tree
        // is freed.
        benchmark::DoNotOptimize(json_as_number(json_object_find_path(json_object(root), "arguments.host_port")));
        json_free_value(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(strlen(SMALL_REQUEST)));
}
BENCHMARK(BM_ReadSmallRequest);

void BM_ReadDeepestNesting(benchmark::State &state)
{
    // Each array holds just the next one, 2049 levels down to an empty array, in 4098 bytes of
    // brackets.
    std::string text = std::string(2049, '[') + std::string(2049, ']');
    for (auto _ : state) {
        json_value *root = json_parse_text(text.c_str());
        benchmark::DoNotOptimize(root);
        json_free_value(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadDeepestNesting);

}  // namespace

BENCHMARK_MAIN();
