// The sound-set checker on small sets, each with the lines it must give: real files, loaded by
// the real loader on an offline device first, as kora-klang --check does.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

#include "audio/DXSounds.h"
#include "sound/uDatasets.h"
#include "sound/uDefinitions.h"
#include "sound/uSound.h"
#include "sound/uSoundSetChecker.h"
#include "sound/uSoundSetLoader.h"

namespace fs = std::filesystem;

namespace {

// Writes 441 samples per channel whatever the rate, so a.wav lasts 20 ms at 22050 Hz and b.wav 10
// ms at 44100 Hz. Short files are enough here, because the checks compare rate and channel count
// and not the sound.
void WriteWave(const fs::path& Path, int Rate, int Channels)
{
    const auto samples = static_cast<std::size_t>(441 * Channels);
    kit::WriteWave(Path.string(), Rate, Channels, kit::Constant(1000.0f / 32768.0f, samples));
}

// GoogleTest builds a new fixture object for every test, so each test starts with its own
// temporary folder, two wave files and a fresh definitions file. Nothing a test writes or removes
// is seen by the next one.
class Checker : public ::testing::Test {
protected:
    kit::TTempDir FDir;
    // Must stay below FDir: members are initialised in the order of declaration, and this one
    // reads the folder's path.
    fs::path FBase = FDir.Path();

    // The two waves differ in both rate and channel count, which the last table case needs for its
    // note. Load and Speed are the two names the sets may use without a warning about undefined
    // values.
    void SetUp() override
    {
        WriteWave(FBase / "a.wav", 22050, 1);
        WriteWave(FBase / "b.wav", 44100, 2);
        Definitions("[Definitionen]\nLoad=2\nSpeed=3\n");
    }

    // Opening the stream truncates the file, so a later call replaces what SetUp wrote instead of
    // adding to it. The stream is a temporary that is closed at the end of the statement, so the
    // text is on disk before anything reads it.
    void Definitions(const std::string& Text) { std::ofstream(FBase / "Definitionen.ini", std::ios::binary) << Text; }

    // The checker's lines for a set, with the file's path cut to "set.xml".
    std::vector<std::string> Check(const std::string& Xml)
    {
        const std::string set = (FBase / "set.xml").string();
        // Binary mode keeps \r and \n as given. The expected line and column numbers count on
        // those exact bytes.
        std::ofstream(set, std::ios::binary) << Xml;
        // The rate shows up in the expected lines: 0.45 times 48000 is the 21600 Hz limit in the
        // low-pass case. The device is declared before the sounds, so it is destroyed after them.
        auto device = TDirectSound::CreateOffline(48000);
        TDatasets datasets;
        // The registry has to be filled before the set is loaded, because the loader is handed it
        // along with the file.
        LoadDefinitions(datasets, (FBase / "Definitionen.ini").string());
        TSounds sounds;
        // The error callback does nothing, so what the loader reports through it stays out of the
        // compared lines. They come from CheckSoundSet alone, which gets the loaded sounds as well
        // as both paths.
        LoadSoundSet(sounds, set, FBase.string() + "/", [](const std::string&, const ESoundSetError&) {}, datasets,
                     device.get());
        std::vector<std::string> lines;
        for (const TSoundSetWarning& w : CheckSoundSet(set, (FBase / "Definitionen.ini").string(), sounds)) {
            std::string line = WarningLine(w);
            // The temporary folder differs from run to run, so full paths are cut down to the bare
            // file names before the comparison.
            for (const std::string& path : {set, (FBase / "Definitionen.ini").string()})
                for (std::size_t at; (at = line.find(path)) != std::string::npos;)
                    line.replace(at, path.size(), fs::path(path).filename().string());
            // Removes the folder in the same form, with a trailing slash, in which it was handed
            // to the loader. This leaves wave files as plain names, as in "b.wav has 44100 Hz".
            for (std::size_t at; (at = line.find(FBase.string() + "/")) != std::string::npos;)
                line.replace(at, FBase.string().size() + 1, "");
            lines.push_back(line);
        }
        return lines;
    }
};

// The opening tag is 14 characters long, so the first sound starts at column 15. With a
// 16-character sound tag and the 20-character file element for a.wav, the next element lands at
// 51, the column many expected lines carry. Changing this text shifts all those numbers.
std::string Set(const std::string& Sounds)
{
    return "<set name=\"S\">" + Sounds + "</set>";
}

// Two points of 23 characters each, 46 in all, which count towards the expected columns of
// whatever follows. As a high-pass cutoff the curve peaks at 1 Hz, below the 10 Hz limit, so that
// case expects the "never filters" warning.
const std::string Curve = "<refpoint x=\"0\" y=\"0\"/><refpoint x=\"1\" y=\"1\"/>";

TEST_F(Checker, NamesEachFindingWithWhereItIs)
{
    const struct {
        // Shown by the trace when a case fails, since the table entries carry no other label.
        const char* What;
        // The whole file text. Cut-off files and files of several lines are written out or
        // extended by hand, because Set closes its element and stays on one line.
        std::string Xml;
        // The complete output in order. An empty list demands silence, as for "load" in lower
        // case, which must still match Load.
        std::vector<std::string> Lines;
    } cases[] = {
        {"a sound set without faults", Set("<sound name=\"M\"><file name=\"a.wav\"/><volume value=\"load\">" + Curve +
                                           "</volume><trigger value=\"Speed\" direction=\"up\">" + Curve +
                                           "</trigger></sound>"),
         {}},
        {"a misspelt value name", Set("<sound name=\"M\"><file name=\"a.wav\"/><volume value=\"Lod\">" + Curve + "</volume></sound>"),
         {"set.xml:1:51: <set name=\"S\"> <sound name=\"M\"> <volume>: warning: value \"Lod\" is not in the definitions "
          "file: it gets ID -1 and never a value (close: Load)"}},
        {"a file cut off inside a tag", "<set name=\"S\"><sound name=\"M\"><file name=\"a.wav\"/></sound><sound name=",
         {"set.xml: warning: the file ends inside a tag, which is dropped: is it cut off?",
          "set.xml:1:1: <set name=\"S\">: warning: the file ends with this element still open: is it cut off?"}},
        {"misspelt attribute and element",
         Set("<sound name=\"M\" volumen=\"1\"><file name=\"a.wav\"/><volume value=\"Load\"><refpiont x=\"0\" y=\"0\"/>"
             "<refpoint x=\"0\" y=\"1\"/></volume></sound>"),
         {"set.xml:1:15: <set name=\"S\"> <sound name=\"M\">: warning: attribute \"volumen\" is not known here and is ignored",
          "set.xml:1:84: <set name=\"S\"> <sound name=\"M\"> <volume> <refpiont>: warning: element <refpiont> is "
          "not known here and is ignored"}},
        {"points not ascending in x",
         Set("<sound name=\"M\"><file name=\"a.wav\"/><pan value=\"Speed\"><refpoint x=\"0\" y=\"0\"/>"
             "<refpoint x=\"5\" y=\"1\"/><refpoint x=\"5\" y=\"2\"/></pan></sound>"),
         {"set.xml:1:116: <set name=\"S\"> <sound name=\"M\"> <pan> <refpoint>: warning: x = 5 is not above the "
          "x of the point before: the points of a curve must ascend in x"}},
        {"a trigger without a direction",
         Set("<sound name=\"M\"><file name=\"a.wav\"/><trigger value=\"Speed\">" + Curve + "</trigger></sound>"),
         {"set.xml:1:51: <set name=\"S\"> <sound name=\"M\"> <trigger>: warning: a trigger without a direction plays whenever "
          "it is not playing; say direction=\"UP\", \"DOWN\" or \"BOTH\""}},
        {"words the format does not know",
         Set("<sound name=\"M\"><file name=\"a.wav\"/><volume operator=\"PLUS\"/>"
             "<trigger value=\"Speed\" direction=\"rising\">" + Curve + "</trigger></sound>"),
         {"set.xml:1:51: <set name=\"S\"> <sound name=\"M\"> <volume>: warning: operator \"PLUS\" is none of ADD, SUBTRACT, "
          "MULTIPLY, DIVIDE and MODULO: the expression has no operands and no points",
          "set.xml:1:76: <set name=\"S\"> <sound name=\"M\"> <trigger>: warning: direction \"rising\" is none of UP, DOWN and BOTH"}},
        {"operands, a curve without points, a point under an operator",
         Set("<sound name=\"M\"><file name=\"a.wav\"/><volume operator=\"add\"><dependency value=\"Load\"/>"
             "<refpoint x=\"0\" y=\"0\"/><multiply><dependency value=\"Speed\">" + Curve +
             "</dependency><dependancy value=\"Load\"/></multiply></volume></sound>"),
         {"set.xml:1:74: <set name=\"S\"> <sound name=\"M\"> <volume> <dependency>: warning: a curve without "
          "points fails whenever it is evaluated",
          "set.xml:1:100: <set name=\"S\"> <sound name=\"M\"> <volume> <refpoint>: warning: points under an "
          "operator are ignored",
          "set.xml:1:218: <set name=\"S\"> <sound name=\"M\"> <volume> <multiply> <dependancy>: warning: element "
          "<dependancy> is not known here and is ignored"}},
        {"filters, well made", Set("<sound name=\"M\"><file name=\"a.wav\"/><lowpass value=\"Load\" q=\"2\">"
                                   "<refpoint x=\"0\" y=\"300\"/><refpoint x=\"1\" y=\"30000\"/></lowpass>"
                                   "<highpass operator=\"ADD\"><dependency value=\"Load\">" + Curve +
                                   "</dependency></highpass></sound>"),
         {}},
        {"a filter's q no number and out of range",
         Set("<sound name=\"M\"><file name=\"a.wav\"/><lowpass value=\"Load\" q=\"0,7\"><refpoint x=\"0\" y=\"300\"/>"
             "</lowpass><highpass value=\"Load\" q=\"12\"><refpoint x=\"0\" y=\"300\"/></highpass></sound>"),
         {"set.xml:1:51: <set name=\"S\"> <sound name=\"M\"> <lowpass>: warning: q \"0,7\" is not a number: the filter "
          "takes q 0.7071",
          "set.xml:1:116: <set name=\"S\"> <sound name=\"M\"> <highpass>: warning: q 12 lies outside 0.5 .. 10: the filter "
          "takes q 0.7071"}},
        {"cutoff curves that never filter",
         Set("<sound name=\"M\"><file name=\"a.wav\"/><lowpass value=\"Load\"><refpoint x=\"0\" y=\"21600\"/>"
             "<refpoint x=\"1\" y=\"40000\"/></lowpass><highpass value=\"Load\" direction=\"UP\">" + Curve +
             "</highpass></sound>"),
         {"set.xml:1:51: <set name=\"S\"> <sound name=\"M\"> <lowpass>: warning: the cutoff never falls below 21600 Hz "
          "(0.45 times the 48000 Hz output): this low-pass never filters",
          "set.xml:1:137: <set name=\"S\"> <sound name=\"M\"> <highpass>: warning: attribute \"direction\" is not known "
          "here and is ignored",
          "set.xml:1:137: <set name=\"S\"> <sound name=\"M\"> <highpass>: warning: the cutoff never rises above 10 Hz: "
          "this high-pass never filters"}},
        {"where, in a file of several lines",
         "<set name=\"S\">\r\n  <sound name=\"M\">\n    <file name=\"a.wav\"/>\r    <volume value=\"Speed\">\n"
         "      <refpoint x=\"1\" y=\"0\"/> <refpoint x=\"0\" y=\"1\"/>\n    </volume>\n  </sound>\n</set>\n",
         {"set.xml:5:31: <set name=\"S\"> <sound name=\"M\"> <volume> <refpoint>: warning: x = 0 is not above the "
          "x of the point before: the points of a curve must ascend in x"}},
        {"names close to the one misspelt, as the definitions file spells them",
         Set("<sound name=\"M\"><file name=\"a.wav\"/><volume value=\"Sped\">" + Curve + "</volume></sound>"),
         {"set.xml:1:51: <set name=\"S\"> <sound name=\"M\"> <volume>: warning: value \"Sped\" is not in the "
          "definitions file: it gets ID -1 and never a value (close: Speed)"}},
        {"a file cut off inside a comment",
         Set("<sound name=\"M\"><file name=\"a.wav\"/></sound>") + "<!-- <sound name=\"N\"/>",
         {"set.xml: warning: the file ends inside a comment (\"<!--\" without its \"-->\"), which hides everything "
          "after it: is it cut off?"}},
        {"sends: to a group stereo lacks (noted once), to none, without a target, well made",
         Set("<sound name=\"M\"><file name=\"a.wav\"/><send to=\"rear\"/><send to=\"centre\"/><send value=\"Load\"/>"
             "<send to=\"rear\" value=\"Load\">" + Curve + "</send><send to=\"lfe\"/><send to=\"front\" "
             "operator=\"ADD\"><dependency value=\"Load\">" + Curve + "</dependency></send><send to=\"2\" "
             "q=\"1\"/></sound>"),
         {"set.xml:1:51: <set name=\"S\"> <sound name=\"M\"> <send>: note: rear on the stereo layout: folded into "
          "front at -3 dB",
          "set.xml:1:68: <set name=\"S\"> <sound name=\"M\"> <send>: warning: send to \"centre\" is none of front, "
          "center, lfe, rear, side or a channel 1 to 8: the send is ignored",
          "set.xml:1:87: <set name=\"S\"> <sound name=\"M\"> <send>: warning: a send without \"to\" is ignored",
          "set.xml:1:189: <set name=\"S\"> <sound name=\"M\"> <send>: note: lfe on the stereo layout: dropped",
          "set.xml:1:328: <set name=\"S\"> <sound name=\"M\"> <send>: warning: attribute \"q\" is not known here "
          "and is ignored"}},
        {"wave files of another rate and channel count",
         Set("<sound name=\"M\"><file name=\"a.wav\"/></sound><sound name=\"N\"><file name=\"b.wav\"/></sound>"),
         {"set.xml: sound \"N\": note: b.wav has 44100 Hz, 2 channel(s); a.wav has 22050 Hz, 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // Compares whole vectors, so an extra, missing or reordered line fails too. That is how
        // the second send to rear is shown to add no second note. EXPECT lets the remaining cases
        // run after a failure.
        EXPECT_EQ(Check(c.Xml), c.Lines);
    }
}

TEST_F(Checker, StopsAtTheDepthTheLoaderRefusesInsteadOfExhaustingTheStack)
{
    // 100000 levels is far beyond the limit of 256, so a walk that recursed once per level without
    // a limit would risk running out of stack.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<add>";
    // Every element is closed again, so the depth is the one thing to report. Left open, the text
    // would also call for the warning about elements still open at the end.
    for (int i = 0; i < 100000; ++i)
        deep += "</add>";
    const std::vector<std::string> lines =
        Check(Set("<sound name=\"M\"><file name=\"a.wav\"/><volume operator=\"add\">" + deep + "</volume></sound>"));
    // ASSERT rather than EXPECT, because the next statement reads lines[0], which an empty vector
    // does not have.
    ASSERT_EQ(lines.size(), 1u);
    // Looks for the message alone, since lines also carry the path of nested elements. The failure
    // output is cut to 300 characters for the same reason.
    EXPECT_NE(lines[0].find("expressions nested deeper than 256 levels: the set does not load"), std::string::npos)
        << lines[0].substr(0, 300);
}

TEST_F(Checker, NamesAMissingDefinitionsFileAndAnIdNamedTwice)
{
    const std::string set = Set("<sound name=\"M\"><file name=\"a.wav\"/><volume value=\"Load\">" + Curve + "</volume></sound>");
    // Replaces the file from SetUp. $03 is hexadecimal for 3, so Tempo clashes with Speed although
    // the two texts differ: IDs are compared as numbers.
    Definitions("[Definitionen]\nLoad=2\nSpeed=3\nTempo=$03\n");
    EXPECT_EQ(Check(set), std::vector<std::string>{"Definitionen.ini: warning: ID 3 is named twice, by Speed and Tempo: "
                                                   "only Speed gets its values"});
    // Check builds a new registry and device on each call, so nothing from the first call can
    // stand in for the removed file.
    fs::remove(FBase / "Definitionen.ini");
    // Without the file every name is undefined; the one line says so.
    EXPECT_EQ(Check(set), std::vector<std::string>{"Definitionen.ini: warning: the definitions file is missing: no value "
                                                   "gets an ID"});
}

} // namespace
