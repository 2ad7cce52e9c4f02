#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DXSounds.h"
#include "sound/uDatasets.h"
#include "sound/uDependency.h"
#include "sound/uSound.h"
#include "sound/uSoundSetLoader.h"
#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

namespace fs = std::filesystem;

namespace {

// A folder standing in for the executable's directory, with a wave file in it and one in a
// sub-directory, and a registry that knows RPM (ID 1) and Speed (ID 3).
class Loader : public ::testing::Test {
protected:
    kit::TTempDir tmp;
    fs::path base = tmp.Path();
    std::unique_ptr<TDirectSound> device = TDirectSound::CreateOffline(48000);
    TDatasets datasets;
    TSounds sounds;
    std::vector<std::string> messages;
    std::vector<std::string> details;

    void SetUp() override
    {
        fs::create_directories(base / "sub");
        for (const fs::path& wave : {base / "a.wav", base / "sub" / "b.wav"})
            kit::WriteWave(wave.string(), 22050, 1, kit::Constant(1000.0f / 32768.0f, 2205));
        datasets.Add(TDataset{0.0f, "RPM", 1, -1});
        datasets.Add(TDataset{0.0f, "Speed", 3, -1});
    }

    void Load(const std::string& xml)
    {
        const fs::path set = base / "set.xml";
        std::ofstream(set, std::ios::binary) << xml;
        LoadSoundSet(
            sounds, set.string(), base.string() + "/",
            [this](const std::string& m, const std::string& d) {
                messages.push_back(m);
                details.push_back(d);
            },
            datasets, device.get());
    }

    const TDependency& Volume(int i) { return *sounds.Get(i).FVolumeDep; }
};

std::string Sound(const std::string& name, const std::string& body = "", const std::string& attrs = "")
{
    return "<sound name=\"" + name + "\"" + attrs + "><file name=\"a.wav\"/>" + body + "</sound>";
}

std::string Set(const std::string& sounds)
{
    return "<?xml version=\"1.0\"?>\n<set name=\"Test\">\n" + sounds + "\n</set>\n";
}

} // namespace

TEST_F(Loader, EmptySetLoadsWithoutMessage)
{
    Load("<!-- c --><anything name=\"Leer\"></anything>");
    EXPECT_EQ(sounds.Count(), 0);
    EXPECT_EQ(sounds.FName, "Leer");
    EXPECT_TRUE(messages.empty());
}

TEST_F(Loader, FaultsGiveOneMessageAndKeepEarlierSounds)
{
    const struct {
        const char* what;
        std::string xml;
        int kept;
        std::string says = ""; // part of the detail, where it matters
    } cases[] = {
        {"no element", "<?xml version=\"1.0\"?><!-- only a comment -->", 0},
        {"root without name", "<set>" + Sound("A") + "</set>", 0},
        {"second sound without file", Set(Sound("A") + "<sound name=\"B\"></sound>" + Sound("C")), 1},
        {"second sound without name", Set(Sound("A") + "<sound><file name=\"a.wav\"/></sound>" + Sound("C")), 1},
        {"file without name", Set(Sound("A") + "<sound name=\"B\"><file/></sound>"), 1},
        {"File with a capital", Set(Sound("A") + "<sound name=\"B\"><File name=\"a.wav\"/></sound>"), 1},
        {"looped word", Set(Sound("A") + Sound("B", "", " looped=\"yes\"")), 1},
        {"refpoint without y", Set(Sound("A", "<volume value=\"rpm\"><refpoint x=\"1\"/></volume>")), 0},
        {"decimal comma", Set(Sound("A", "<volume value=\"rpm\"><refpoint x=\"1,5\" y=\"1\"/></volume>")), 0},
        {"beyond float range", Set(Sound("A", "<volume value=\"rpm\"><refpoint x=\"1e39\" y=\"1\"/></volume>")), 0},
        {"wave file missing", Set(Sound("A") + "<sound name=\"B\"><file name=\"sub\\nope.wav\"/></sound>"), 1,
         "<set name=\"Test\"> <sound name=\"B\">: Cannot play wave file \"" + base.string() + "/sub/nope.wav\""},
        {"absolute path", Set("<sound name=\"B\"><file name=\"" + (base / "a.wav").string() + "\"/></sound>"), 0},
    };
    for (const auto& c : cases) {
        sounds.Clear();
        messages.clear();
        details.clear();
        Load(c.xml);
        EXPECT_EQ(sounds.Count(), c.kept) << c.what;
        ASSERT_EQ(messages.size(), 1u) << c.what;
        EXPECT_EQ(messages[0], "Fehler beim Einlesen der Datei!");
        EXPECT_FALSE(details[0].empty()) << c.what;
        EXPECT_NE(details[0].find(c.says), std::string::npos) << c.what << ": " << details[0];
    }
}

TEST_F(Loader, UnreadableFilePropagatesWithoutMessage)
{
    EXPECT_ANY_THROW(LoadSoundSet(
        sounds, (base / "absent.xml").string(), base.string() + "/",
        [this](const std::string& m, const std::string&) { messages.push_back(m); }, datasets, device.get()));
    EXPECT_EQ(sounds.Count(), 0);
    EXPECT_TRUE(messages.empty());
}

TEST_F(Loader, NamesFilesAndLoopedFlags)
{
    Load(Set(Sound("Eins") + "<SOUND name=\"Zwei\" looped=\"false\"><file name=\"sub\\b.wav\"/></SOUND>" +
             Sound("Drei", "", " looped=\"0\"") + Sound("Vier", "", " looped=\"TRUE\"") +
             Sound("F\xFCnf", "", " looped=\" 1.5 \"") + "<Other name=\"x\"/>"));
    ASSERT_TRUE(messages.empty()) << details[0];
    ASSERT_EQ(sounds.Count(), 5);
    const struct {
        const char* name;
        bool looped;
    } expected[] = {{"Eins", true}, {"Zwei", false}, {"Drei", false}, {"Vier", true}, {"F\xFCnf", true}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sounds.Get(i).FName, expected[i].name);
        EXPECT_EQ(sounds.Get(i).FLooped, expected[i].looped) << expected[i].name;
        EXPECT_EQ(sounds.Get(i).FStream->Looped(), expected[i].looped);
    }
    EXPECT_EQ(sounds.Get(1).FFileName, base.string() + "/sub\\b.wav") << "the name is joined as it stands";
    EXPECT_EQ(sounds.Get(1).FStream->Format().nSamplesPerSec, 22050u);
}

TEST_F(Loader, CurvesOperatorsAndTheirQuirks)
{
    Load(Set(Sound("S",
                   // an ADD root over two DEPENDENCY operands, any letter case
                   "<volume operator=\"add\">"
                   "  <Dependency value=\"rpm\"><refpoint x=\"0\" y=\"0\"/><REFPOINT x=\"1e2\" y=\" -2.5 \"/></Dependency>"
                   "  <DEPENDENCY value=\"SPEED\"><refpoint x=\"1\" y=\"1\"/></DEPENDENCY>"
                   "</volume>"
                   // operator and points together: the points are neither
                   "<pan operator=\"MULTIPLY\" value=\"speed\"><refpoint x=\"0\" y=\"0\"/></pan>"
                   // a curve with another element among its points, which is ignored
                   "<frequency value=\"rpm\" direction=\"up\"><refpoint x=\"0\" y=\"1\"/><add/></frequency>"
                   // an unknown operator word: no points, no operands
                   "<trigger operator=\"POWER\" direction=\"Both\"><refpoint x=\"0\" y=\"1\"/><dependency/></trigger>"
                   "<volume><refpoint x=\"5\" y=\"5\"/></volume>")));
    ASSERT_TRUE(messages.empty()) << details[0];
    const TSound& s = sounds.Get(0);

    const TDependency& volume = *s.FVolumeDep;
    EXPECT_EQ(volume.FOperator, opAdd);
    EXPECT_EQ(volume.FRefPoints->Count(), 0);
    ASSERT_EQ(volume.FChildren->Count(), 2) << "only the first volume child counts";
    const TDependency& leaf = volume.FChildren->Get(0);
    EXPECT_EQ(leaf.FOperator, opNone);
    EXPECT_EQ(leaf.FID, 1);
    ASSERT_EQ(leaf.FRefPoints->Count(), 2);
    EXPECT_EQ(leaf.FRefPoints->GetPoint(1).X, 100.0f);
    EXPECT_EQ(leaf.FRefPoints->GetPoint(1).Y, -2.5f);
    EXPECT_EQ(volume.FChildren->Get(1).FID, 3);

    const TDependency& pan = *s.FPanDep;
    EXPECT_EQ(pan.FOperator, opMultiply);
    EXPECT_EQ(pan.FRefPoints->Count(), 0);
    EXPECT_EQ(pan.FChildren->Count(), 0) << "REFPOINT children are never operands";
    EXPECT_EQ(pan.FID, 3);

    const TDependency& frequency = *s.FFrequencyDep;
    EXPECT_EQ(frequency.FOperator, opNone);
    EXPECT_EQ(frequency.FRefPoints->Count(), 1);
    EXPECT_EQ(frequency.FChildren->Count(), 0);
    EXPECT_EQ(frequency.FDirection, dirUp);

    const TDependency& trigger = *s.FTriggerDep;
    EXPECT_EQ(trigger.FOperator, opNone);
    EXPECT_EQ(trigger.FRefPoints->Count(), 0);
    EXPECT_EQ(trigger.FChildren->Count(), 0);
    EXPECT_EQ(trigger.FDirection, dirBoth);
    EXPECT_EQ(trigger.FID, -1);
}

TEST_F(Loader, OperatorElementsSkipPointsAndDirection)
{
    Load(Set(Sound("S", "<volume operator=\"Subtract\">"
                        "<Add direction=\"UP\" value=\"rpm\"><refpoint x=\"0\" y=\"0\"/>"
                        "<dependency value=\"rpm\"><refpoint x=\"0\" y=\"1\"/></dependency>"
                        "<dependency value=\"speed\"><refpoint x=\"0\" y=\"2\"/></dependency></Add>"
                        "<whatever value=\"speed\"><refpoint x=\"0\" y=\"2\"/><add/></whatever>"
                        "</volume>"
                        "<Volume><refpoint x=\"0\" y=\"0\"/></Volume>")));
    ASSERT_TRUE(messages.empty()) << details[0];
    const TDependency& root = *sounds.Get(0).FVolumeDep;
    ASSERT_EQ(root.FChildren->Count(), 2);
    const TDependency& add = root.FChildren->Get(0);
    EXPECT_EQ(add.FOperator, opAdd);
    EXPECT_EQ(add.FDirection, dirNone);
    EXPECT_EQ(add.FID, 1);
    EXPECT_EQ(add.FRefPoints->Count(), 0);
    EXPECT_EQ(add.FChildren->Count(), 2);
    const TDependency& other = root.FChildren->Get(1);
    EXPECT_EQ(other.FOperator, opNone);
    EXPECT_EQ(other.FID, 3);
    EXPECT_EQ(other.FRefPoints->Count(), 0) << "an unlisted element name reads no points";
    EXPECT_EQ(other.FChildren->Count(), 0);
}

TEST_F(Loader, UnknownValuesJoinTheRegistryInDocumentOrder)
{
    Load(Set(Sound("A", "<volume value=\"Gier\"><refpoint x=\"0\" y=\"0\"/></volume>"
                        "<pan operator=\"add\" value=\"Nick\"><dependency value=\"gier\"/><dependency value=\"Roll\"/></pan>") +
             Sound("B", "", " looped=\"nope\"") + Sound("C", "<volume value=\"Never\"/>")));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(sounds.Count(), 1);
    EXPECT_EQ(sounds.Get(0).FVolumeDep->FID, -1);
    ASSERT_EQ(datasets.Count(), 5);
    EXPECT_EQ(datasets.GetByIndex(2).Name, "GIER");
    EXPECT_EQ(datasets.GetByIndex(3).Name, "NICK");
    EXPECT_EQ(datasets.GetByIndex(4).Name, "ROLL");
    EXPECT_EQ(datasets.GetByIndex(4).ID, -1);
}

TEST_F(Loader, DeepNestingIsRefused)
{
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<add>";
    Load(Set(Sound("A") + Sound("B", "<volume operator=\"add\">" + deep + "</volume>")));
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(sounds.Count(), 1);
    // One short line that names the sound, not a path through hundreds of operators.
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0], "<set name=\"Test\"> <sound name=\"B\"> <volume>: expressions nested deeper than 256 levels");
}
