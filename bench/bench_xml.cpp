// Parse throughput of the XML reader: a 1 MB sound-set-like file (indented CR LF lines, comments,
// attributes, nested expressions), and two broken files that must still read in linear time: one
// tag of megabytes of attributes and a million unclosed elements. The broken files are measured
// at sizes whose trees all outgrow the allocator's reusable heap, so that every size pays the same
// page faults for fresh memory and doubling the size should double the time.

#include <string>

#include <benchmark/benchmark.h>

#include "xml/VxXml.h"

namespace {

std::string SoundSetText(std::size_t Size)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<soundset name=\"Bench\">\r\n";
    for (int i = 0; text.size() < Size; ++i) {
        const std::string n = std::to_string(i);
        text += "  <!-- sound " + n + " -->\r\n"
                "  <sound name=\"Sound " + n + "\" looped=\"True\">\r\n"
                "    <file name=\"waves\\sound" + n + ".wav\"/>\r\n"
                "    <volume operator=\"ADD\">\r\n"
                "      <dependency value=\"RPM\">\r\n"
                "        <refpoint x=\"0\" y=\"-10000\"/>\r\n"
                "        <refpoint x=\"3000\" y=\"-2000\"/>\r\n"
                "        <refpoint x=\"8000\" y=\"0\"/>\r\n"
                "      </dependency>\r\n"
                "      <dependency value=\"Speed\"><refpoint x=\"0\" y=\"0\"/><refpoint x=\"250\" y=\"-500\"/></dependency>\r\n"
                "    </volume>\r\n"
                "    <pan value=\"Steer\"><refpoint x=\"-1\" y=\"-10000\"/><refpoint x=\"1\" y=\"10000\"/></pan>\r\n"
                "    <frequency value=\"RPM\"><refpoint x=\"0\" y=\"22050\"/><refpoint x=\"8000\" y=\"88200\"/></frequency>\r\n"
                "    <trigger value=\"Ignition\" direction=\"UP\"><refpoint x=\"0\" y=\"0\"/><refpoint x=\"1\" y=\"1\"/></trigger>\r\n"
                "  </sound>\r\n";
    }
    return text + "</soundset>\r\n";
}

void Parse(benchmark::State& State, const std::string& Text)
{
    for (auto _ : State) {
        TVxXML doc;
        doc.ParseText(Text);
        benchmark::DoNotOptimize(doc.Nodes().Count());
    }
    State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * static_cast<std::int64_t>(Text.size()));
}

void BM_SoundSet(benchmark::State& State)
{
    static const std::string Text = SoundSetText(1 << 20);
    Parse(State, Text);
}
BENCHMARK(BM_SoundSet)->Unit(benchmark::kMillisecond);

void BM_OneHugeTag(benchmark::State& State)
{
    std::string text = "<a";
    while (text.size() < static_cast<std::size_t>(State.range(0)) << 20)
        text += " x=\"1\"";
    Parse(State, text + ">\r\n");
}
BENCHMARK(BM_OneHugeTag)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_DeepNesting(benchmark::State& State)
{
    std::string text;
    for (std::int64_t i = 0; i < State.range(0); ++i)
        text += "<a>";
    Parse(State, text + "\r\n");
}
BENCHMARK(BM_DeepNesting)->Arg(1'000'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
