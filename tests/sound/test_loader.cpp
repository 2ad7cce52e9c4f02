#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/DXSounds.h"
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
    kit::TTempDir FTmp;
    fs::path FBase = FTmp.Path();
    std::unique_ptr<TDirectSound> FDevice = TDirectSound::CreateOffline(48000);
    TDatasets FDatasets;
    TSounds FSounds;
    std::vector<std::string> FMessages;
    std::vector<std::string> FDetails;
    std::vector<std::string> FGerman;

    void SetUp() override
    {
        fs::create_directories(FBase / "sub");
        for (const fs::path& wave : {FBase / "a.wav", FBase / "sub" / "b.wav"})
            kit::WriteWave(wave.string(), 22050, 1, kit::Constant(1000.0f / 32768.0f, 2205));
        FDatasets.Add(TDataset{0.0f, "RPM", 1, -1});
        FDatasets.Add(TDataset{0.0f, "Speed", 3, -1});
    }

    void Load(const std::string& Xml)
    {
        const fs::path set = FBase / "set.xml";
        std::ofstream(set, std::ios::binary) << Xml;
        LoadSoundSet(
            FSounds, set.string(), FBase.string() + "/",
            [this](const std::string& m, const ESoundSetError& d) {
                FMessages.push_back(m);
                FDetails.push_back(d.what());
                FGerman.push_back(d.German());
            },
            FDatasets, FDevice.get());
    }

    const TDependency& Volume(int i) { return *FSounds.Get(i).FVolumeDep; }
};

std::string Sound(const std::string& Name, const std::string& Body = "", const std::string& Attrs = "")
{
    return "<sound name=\"" + Name + "\"" + Attrs + "><file name=\"a.wav\"/>" + Body + "</sound>";
}

std::string Set(const std::string& Sounds)
{
    return "<?xml version=\"1.0\"?>\n<set name=\"Test\">\n" + Sounds + "\n</set>\n";
}

} // namespace

TEST_F(Loader, EmptySetLoadsWithoutMessage)
{
    Load("<!-- c --><anything name=\"Leer\"></anything>");
    EXPECT_EQ(FSounds.Count(), 0);
    EXPECT_EQ(FSounds.FName, "Leer");
    EXPECT_TRUE(FMessages.empty());
}

TEST_F(Loader, FaultsGiveOneMessageAndKeepEarlierSounds)
{
    const struct {
        const char* What;
        std::string Xml;
        int Kept;
        std::string Says = ""; // part of the detail, where it matters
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
         "<set name=\"Test\"> <sound name=\"B\">: Cannot play wave file \"" + FBase.string() +
             "/sub/nope.wav\": cannot open it: No such file or directory"},
        {"not a wave file", Set(Sound("A") + "<sound name=\"B\"><file name=\"set.xml\"/></sound>"), 1,
         "/set.xml\": not a wave file that can be read (an unknown or damaged format)"},
        {"absolute path", Set("<sound name=\"B\"><file name=\"" + (FBase / "a.wav").string() + "\"/></sound>"), 0},
    };
    for (const auto& c : cases) {
        FSounds.Clear();
        FMessages.clear();
        FDetails.clear();
        Load(c.Xml);
        EXPECT_EQ(FSounds.Count(), c.Kept) << c.What;
        ASSERT_EQ(FMessages.size(), 1u) << c.What;
        EXPECT_EQ(FMessages[0], "Fehler beim Einlesen der Datei!");
        EXPECT_FALSE(FDetails[0].empty()) << c.What;
        EXPECT_NE(FDetails[0].find(c.Says), std::string::npos) << c.What << ": " << FDetails[0];
    }
}

TEST_F(Loader, FaultsSayTheSameInGermanForTheWindow)
{
    const struct {
        const char* What;
        std::string Xml;
        std::string Says;
    } cases[] = {
        {"decimal comma", Set(Sound("A", "<volume value=\"rpm\"><refpoint x=\"1,5\" y=\"1\"/></volume>")),
         "<set name=\"Test\"> <sound name=\"A\"> <volume> <refpoint>: das Attribut „x“ ist keine Zahl: „1,5“ "
         "(Dezimalpunkt statt Komma)"},
        {"wave file missing", Set("<sound name=\"B\"><file name=\"nope.wav\"/></sound>"),
         "<set name=\"Test\"> <sound name=\"B\">: Die Wave-Datei „" + FBase.string() +
             "/nope.wav“ lässt sich nicht abspielen: nicht gefunden"},
        {"no element", "<!-- nothing -->", "die Datei enthält kein Element"},
    };
    for (const auto& c : cases) {
        FGerman.clear();
        Load(c.Xml);
        ASSERT_EQ(FGerman.size(), 1u) << c.What;
        EXPECT_EQ(FGerman[0], c.Says) << c.What;
    }
}

TEST_F(Loader, UnreadableFilePropagatesWithoutMessage)
{
    EXPECT_ANY_THROW(LoadSoundSet(
        FSounds, (FBase / "absent.xml").string(), FBase.string() + "/",
        [this](const std::string& m, const ESoundSetError&) { FMessages.push_back(m); }, FDatasets, FDevice.get()));
    EXPECT_EQ(FSounds.Count(), 0);
    EXPECT_TRUE(FMessages.empty());
}

TEST_F(Loader, NamesFilesAndLoopedFlags)
{
    Load(Set(Sound("Eins") + "<SOUND name=\"Zwei\" looped=\"false\"><file name=\"sub\\b.wav\"/></SOUND>" +
             Sound("Drei", "", " looped=\"0\"") + Sound("Vier", "", " looped=\"TRUE\"") +
             Sound("F\xFCnf", "", " looped=\" 1.5 \"") + "<Other name=\"x\"/>"));
    ASSERT_TRUE(FMessages.empty()) << FDetails[0];
    ASSERT_EQ(FSounds.Count(), 5);
    const struct {
        const char* Name;
        bool Looped;
    } expected[] = {{"Eins", true}, {"Zwei", false}, {"Drei", false}, {"Vier", true}, {"F\xFCnf", true}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(FSounds.Get(i).FName, expected[i].Name);
        EXPECT_EQ(FSounds.Get(i).FLooped, expected[i].Looped) << expected[i].Name;
        EXPECT_EQ(FSounds.Get(i).FStream->Looped(), expected[i].Looped);
    }
    EXPECT_EQ(FSounds.Get(1).FFileName, FBase.string() + "/sub\\b.wav") << "the name is joined as it stands";
    EXPECT_EQ(FSounds.Get(1).FStream->Format().nSamplesPerSec, 22050u);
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
    ASSERT_TRUE(FMessages.empty()) << FDetails[0];
    const TSound& s = FSounds.Get(0);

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
    ASSERT_TRUE(FMessages.empty()) << FDetails[0];
    const TDependency& root = *FSounds.Get(0).FVolumeDep;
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
    ASSERT_EQ(FMessages.size(), 1u);
    EXPECT_EQ(FSounds.Count(), 1);
    EXPECT_EQ(FSounds.Get(0).FVolumeDep->FID, -1);
    ASSERT_EQ(FDatasets.Count(), 5);
    EXPECT_EQ(FDatasets.GetByIndex(2).Name, "GIER");
    EXPECT_EQ(FDatasets.GetByIndex(3).Name, "NICK");
    EXPECT_EQ(FDatasets.GetByIndex(4).Name, "ROLL");
    EXPECT_EQ(FDatasets.GetByIndex(4).ID, -1);
}

TEST_F(Loader, DeepNestingIsRefused)
{
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<add>";
    Load(Set(Sound("A") + Sound("B", "<volume operator=\"add\">" + deep + "</volume>")));
    EXPECT_EQ(FMessages.size(), 1u);
    EXPECT_EQ(FSounds.Count(), 1);
    // One short line that names the sound, not a path through hundreds of operators.
    ASSERT_EQ(FDetails.size(), 1u);
    EXPECT_EQ(FDetails[0], "<set name=\"Test\"> <sound name=\"B\"> <volume>: expressions nested deeper than 256 levels");
}

namespace {

TEST(FormatWords, ReadBothWays)
{
    const struct {
        const char* Word;
        TDependencyOperator Op;
    } operators[] = {{"ADD", opAdd}, {"SUBTRACT", opSubtract}, {"MULTIPLY", opMultiply}, {"DIVIDE", opDivide},
                     {"MODULO", opModulo}};
    for (const auto& o : operators) {
        EXPECT_EQ(OperatorOf(o.Word), o.Op) << o.Word;
        EXPECT_STREQ(OperatorWord(o.Op), o.Word);
    }
    EXPECT_EQ(OperatorOf("add"), opNone) << "the words are read upper-cased";
    EXPECT_EQ(OperatorOf("CURVE"), opNone);
    EXPECT_STREQ(OperatorWord(opNone), "");
    EXPECT_STREQ(OperatorWord(static_cast<TDependencyOperator>(9)), "");

    const struct {
        const char* Word;
        TTriggerDirection Dir;
    } directions[] = {{"UP", dirUp}, {"DOWN", dirDown}, {"BOTH", dirBoth}};
    for (const auto& d : directions) {
        EXPECT_EQ(DirectionOf(d.Word), d.Dir) << d.Word;
        EXPECT_STREQ(DirectionWord(d.Dir), d.Word);
    }
    EXPECT_EQ(DirectionOf("NONE"), dirNone);
    EXPECT_STREQ(DirectionWord(dirNone), "");

    EXPECT_EQ(OperatorWordList(), "ADD, SUBTRACT, MULTIPLY, DIVIDE and MODULO");
    EXPECT_EQ(DirectionWordList(), "UP, DOWN and BOTH");
}

} // namespace
