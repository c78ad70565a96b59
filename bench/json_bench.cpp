/*
 * Times zarnu::parse_json and nlohmann::json::parse on the same generated arrays, so their rows
 * compare size by size.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "domain/json.hpp"

namespace {

// A count of 2 gives [{"path":"dir/file-0","length":0},{"path":"dir/file-1","length":7}], and 0
// gives [].
std::string array_of_objects(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i) text += ',';
        text += R"({"path":"dir/file-)" + std::to_string(i) + R"(","length":)" + std::to_string(i * 7) + "}";
    }
    return text + "]";
}

// A snapshot manifest may list 100000 files: reading one must stay linear.
void BM_ParseJsonArrayOfObjects(benchmark::State& state) {
    const std::string text = array_of_objects(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(zarnu::parse_json(text, text.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // The fitted N is the number of objects, not bytes; Complexity() needs it set.
    state.SetComplexityN(state.range(0));
}
// Steps between the ends are powers of 4: 1000, 1024, 4096, 16384, 64000.
BENCHMARK(BM_ParseJsonArrayOfObjects)->RangeMultiplier(4)->Range(1000, 64000)->Complexity();

void BM_LibraryParseArrayOfObjects(benchmark::State& state) {
    const std::string text = array_of_objects(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetComplexityN(state.range(0));
}
// Keep this range equal to the one above, or the rows no longer pair up.
BENCHMARK(BM_LibraryParseArrayOfObjects)->RangeMultiplier(4)->Range(1000, 64000)->Complexity();

}  // namespace
