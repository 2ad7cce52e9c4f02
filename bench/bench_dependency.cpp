// Cost of one Evaluate on a typical expression: an ADD over two leaves of four points each,
// against a registry of 20 values. The update pass does this up to four times per sound on every
// value message. The second case gives the registry names too long for the string's inline
// buffer, since every leaf lookup copies the entry's name.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "sound/uDatasets.h"
#include "sound/uDependency.h"

namespace {

std::unique_ptr<TDependency> Leaf(std::int32_t Id, float Scale)
{
    auto curve = std::make_unique<TRefPoints>();
    curve->Add(0, 0);
    curve->Add(1000 * Scale, 0.2f);
    curve->Add(3000 * Scale, 0.7f);
    curve->Add(8000 * Scale, 1);
    return std::make_unique<TDependency>(Id, std::move(curve), std::make_unique<TDependencies>(), opNone, dirNone);
}

void EvaluateAdd(benchmark::State& State, const std::string& NamePrefix)
{
    TDatasets datasets;
    for (std::int32_t id = 1; id <= 20; ++id)
        datasets.Add(TDataset{static_cast<float>(id) * 123.5f, NamePrefix + std::to_string(id), id, -1});

    auto children = std::make_unique<TDependencies>();
    children->Add(Leaf(7, 1));
    children->Add(Leaf(16, 0.01f));
    const TDependency tree(-1, std::make_unique<TRefPoints>(), std::move(children), opAdd, dirNone);

    for (auto _ : State)
        benchmark::DoNotOptimize(Evaluate(tree, datasets));
}

void BM_EvaluateAddOfTwoLeaves(benchmark::State& State)
{
    EvaluateAdd(State, "VALUE");
}
BENCHMARK(BM_EvaluateAddOfTwoLeaves);

void BM_EvaluateAddOfTwoLeaves_LongNames(benchmark::State& State)
{
    EvaluateAdd(State, "MOTORDREHZAHL_LINKS_");
}
BENCHMARK(BM_EvaluateAddOfTwoLeaves_LongNames);

} // namespace

BENCHMARK_MAIN();
