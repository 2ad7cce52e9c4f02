/*
 * Writes sound set files and small waves into a temporary folder, loads them with LoadSoundSet and
 * checks what is left in the sounds, the messages and the registry of values. Most tests go
 * through the fixture's Load, which keeps one device and one registry for the whole test; the
 * comparisons of parallel, serial and cancelled loads use LoadAs, which starts from fresh ones and
 * flattens the outcome into comparable strings. The filter and send tests go one step further and
 * call UpdateSounds, since cutoffs and levels reach the stream there. Two helpers, Sound and Set,
 * put the XML together.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/DXSounds.h"
#include "audio/uWaveData.h"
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
    // The order of these members matters: FBase is initialised from FTmp, and since members are
    // destroyed in reverse, the sounds go before the device their streams were made on and the
    // folder goes last.
    kit::TTempDir FTmp;
    fs::path FBase = FTmp.Path();
    std::unique_ptr<TDirectSound> FDevice = TDirectSound::CreateOffline(48000);
    TDatasets FDatasets;
    TSounds FSounds;
    std::vector<std::string> FMessages;
    std::vector<std::string> FDetails;
    std::vector<std::string> FGerman;

    // Both waves are mono at 22050 Hz with 2205 samples, a tenth of a second. The registry starts
    // with two entries, so values a set adds begin at index 2.
    void SetUp() override
    {
        fs::create_directories(FBase / "sub");
        for (const fs::path& wave : {FBase / "a.wav", FBase / "sub" / "b.wav"})
            kit::WriteWave(wave.string(), 22050, 1, kit::Constant(1000.0f / 32768.0f, 2205));
        FDatasets.Add(TDataset{0.0f, "RPM", 1, -1});
        FDatasets.Add(TDataset{0.0f, "Speed", 3, -1});
    }

    // Clears nothing beforehand: a test that loads several sets empties the lists it looks at
    // between the loads.
    void Load(const std::string& Xml)
    {
        const fs::path set = FBase / "set.xml";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before LoadSoundSet opens the file.
        std::ofstream(set, std::ios::binary) << Xml;
        // The base folder gets its slash here because the loader puts file names straight behind
        // it.
        LoadSoundSet(
            FSounds, set.string(), FBase.string() + "/",
            [this](const std::string& m, const ESoundSetError& d) {
                // One entry goes into each of the three lists per call, so the same index in them
                // belongs to the same fault.
                FMessages.push_back(m);
                FDetails.push_back(d.what());
                FGerman.push_back(d.German());
            },
            FDatasets, FDevice.get());
    }

    const TDependency& Volume(int i) { return *FSounds.Get(i).FVolumeDep; }
};

// Attrs is pasted directly behind the name's closing quote and so has to begin with a space, as in
// " looped=\"0\"". Body follows the file element.
std::string Sound(const std::string& Name, const std::string& Body = "", const std::string& Attrs = "")
{
    return "<sound name=\"" + Name + "\"" + Attrs + "><file name=\"a.wav\"/>" + Body + "</sound>";
}

std::string Set(const std::string& Sounds)
{
    return "<?xml version=\"1.0\"?>\n<set name=\"Test\">\n" + Sounds + "\n</set>\n";
}

} // namespace

// The root element may have any name; its name attribute becomes the name of the set. A set
// without sounds is no fault.
TEST_F(Loader, EmptySetLoadsWithoutMessage)
{
    Load("<!-- c --><anything name=\"Leer\"></anything>");
    EXPECT_EQ(FSounds.Count(), 0);
    EXPECT_EQ(FSounds.FName, "Leer");
    EXPECT_TRUE(FMessages.empty());
}

// Loading ends at the first fault. The sounds finished before it stay, the faulty one is dropped
// and later ones are not read, which is why a valid C behind a broken B still leaves a count of 1.
TEST_F(Loader, FaultsGiveOneMessageAndKeepEarlierSounds)
{
    // An empty Says matches any detail, since find of an empty string gives 0. The set.xml named
    // as a wave does exist, so it opens and fails on its format; the absolute path fails because
    // it is put behind the base folder like any other name.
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
        // Sounds kept from the previous case would otherwise count towards this one's Kept.
        FSounds.Clear();
        FMessages.clear();
        FDetails.clear();
        Load(c.Xml);
        EXPECT_EQ(FSounds.Count(), c.Kept) << c.What;
        // Has to be an ASSERT: the lines below index the first entry.
        ASSERT_EQ(FMessages.size(), 1u) << c.What;
        EXPECT_EQ(FMessages[0], "Fehler beim Einlesen der Datei!");
        EXPECT_FALSE(FDetails[0].empty()) << c.What;
        EXPECT_NE(FDetails[0].find(c.Says), std::string::npos) << c.What << ": " << FDetails[0];
    }
}

// Unlike the details above, the German texts are compared whole, so a change of wording, quotes or
// element path in the loader shows up here.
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

// A set file that cannot be opened is reported by an exception to the caller, not through the
// message callback. The callback is for faults found in the content.
TEST_F(Loader, UnreadableFilePropagatesWithoutMessage)
{
    EXPECT_ANY_THROW(LoadSoundSet(
        FSounds, (FBase / "absent.xml").string(), FBase.string() + "/",
        [this](const std::string& m, const ESoundSetError&) { FMessages.push_back(m); }, FDatasets, FDevice.get()));
    EXPECT_EQ(FSounds.Count(), 0);
    EXPECT_TRUE(FMessages.empty());
}

// Without the attribute a sound is looped. "false" and "0" switch it off; "TRUE" in any case and a
// number other than 0, here 1.5 with blanks around it, switch it on. Element names are matched
// without regard to case, and the unknown element among the sounds is skipped without a message.
TEST_F(Loader, NamesFilesAndLoopedFlags)
{
    Load(Set(Sound("Eins") + "<SOUND name=\"Zwei\" looped=\"false\"><file name=\"sub\\b.wav\"/></SOUND>" +
             Sound("Drei", "", " looped=\"0\"") + Sound("Vier", "", " looped=\"TRUE\"") +
             Sound("F\xFCnf", "", " looped=\" 1.5 \"") + "<Other name=\"x\"/>"));
    // The text behind << is evaluated only when the check fails, and then there is a message, so
    // FDetails[0] exists.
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
    // The stored name keeps the backslash, although the wave was opened in the sub-directory: the
    // separator is turned only for opening the file.
    EXPECT_EQ(FSounds.Get(1).FFileName, FBase.string() + "/sub\\b.wav") << "the name is joined as it stands";
    EXPECT_EQ(FSounds.Get(1).FStream->Format().nSamplesPerSec, 22050u);
}

// Loads one sound whose four settings each bend the format in a different way, then takes the
// trees apart. How an element is read depends on its operator attribute: none gives a curve with
// points, a known word gives operands, an unknown word gives neither.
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
    // An operator has an empty list of points rather than a null one, so Count can be asked on any
    // node.
    EXPECT_EQ(volume.FRefPoints->Count(), 0);
    ASSERT_EQ(volume.FChildren->Count(), 2) << "only the first volume child counts";
    const TDependency& leaf = volume.FChildren->Get(0);
    EXPECT_EQ(leaf.FOperator, opNone);
    EXPECT_EQ(leaf.FID, 1);
    ASSERT_EQ(leaf.FRefPoints->Count(), 2);
    // "1e2" is read as 100 and " -2.5 " without its blanks.
    EXPECT_EQ(leaf.FRefPoints->GetPoint(1).X, 100.0f);
    EXPECT_EQ(leaf.FRefPoints->GetPoint(1).Y, -2.5f);
    // "SPEED" finds the registered "Speed", whose ID is 3.
    EXPECT_EQ(volume.FChildren->Get(1).FID, 3);

    const TDependency& pan = *s.FPanDep;
    EXPECT_EQ(pan.FOperator, opMultiply);
    EXPECT_EQ(pan.FRefPoints->Count(), 0);
    EXPECT_EQ(pan.FChildren->Count(), 0) << "REFPOINT children are never operands";
    // The value attribute is read even where an operator makes no use of it.
    EXPECT_EQ(pan.FID, 3);

    const TDependency& frequency = *s.FFrequencyDep;
    EXPECT_EQ(frequency.FOperator, opNone);
    EXPECT_EQ(frequency.FRefPoints->Count(), 1);
    // The <add/> among the points does not become an operand, because a curve takes no children.
    EXPECT_EQ(frequency.FChildren->Count(), 0);
    EXPECT_EQ(frequency.FDirection, dirUp);

    const TDependency& trigger = *s.FTriggerDep;
    // An unknown word ends up as opNone like a missing one, but the refpoint is not read, so the
    // two cases differ in their points. The direction is still taken.
    EXPECT_EQ(trigger.FOperator, opNone);
    EXPECT_EQ(trigger.FRefPoints->Count(), 0);
    EXPECT_EQ(trigger.FChildren->Count(), 0);
    EXPECT_EQ(trigger.FDirection, dirBoth);
    // There is no value attribute, so the ID stays at -1.
    EXPECT_EQ(trigger.FID, -1);
}

// Operands may also be written as elements named after their operator. Such an element takes its
// value and its operands, but neither points nor a direction, so "UP" on the <Add> comes out as
// dirNone. An element with an unlisted name still takes a place among the operands, with its value
// and nothing else.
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

// Names are added upper-cased and with ID -1 as the reading comes across them: GIER from the
// volume, then NICK from the pan before its operands, then ROLL. The second "gier" finds the first
// one's entry. Sound B is faulty, so C is not reached and "Never" stays out: 2 + 3 = 5 entries.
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

// The 5000 elements are left open on purpose: the limit on depth has to stop the reading before
// the mismatched end tag is reached, or the detail would be a different one.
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

// What a load leaves: every sound as the window lists and plays it, with what its wave holds,
// the messages, and the registry.
struct TLoadResult {
    std::vector<std::string> Sounds;
    std::vector<std::string> Messages;
    std::vector<std::string> Registry;
    // False after a cancel. A load that ends with a fault message still counts as completed.
    bool Completed = true;
    // Compares all members, so a field added here becomes part of the parallel and serial
    // comparison by itself.
    bool operator==(const TLoadResult&) const = default;
};

// Device, registry and sounds are new for each call, so nothing carries over between two loads
// that are compared. The registry knows just RPM; other values in a set show up as added names.
// The sounds are declared after the device and are therefore destroyed before it.
TLoadResult LoadAs(const fs::path& Set, const fs::path& Base, const TLoadProgress& Progress)
{
    auto device = TDirectSound::CreateOffline(48000);
    TDatasets datasets;
    datasets.Add(TDataset{0.0f, "RPM", 1, -1});
    TLoadResult result;
    TSounds sounds;
    result.Completed = LoadSoundSet(
        sounds, Set.string(), Base.string() + "/",
        [&](const std::string& m, const ESoundSetError& d) { result.Messages.push_back(m + " / " + d.what()); }, datasets,
        device.get(), Progress);
    for (int i = 0; i < sounds.Count(); ++i) {
        const TSound& s = sounds.Get(i);
        // One line holds name, path, looped flag, sample rate and the text of what the stream
        // holds, with " f" at the end for a sound that has a frequency expression. The tests
        // search these lines for words such as "streamed" and "copies".
        result.Sounds.push_back(s.FName + " " + s.FFileName + " " + std::to_string(s.FLooped) + " " +
                                std::to_string(s.FStream->Format().nSamplesPerSec) + " " +
                                TDirectSound::Holds(*s.FStream) + (s.FFrequencyDep ? " f" : ""));
    }
    for (int i = 0; i < datasets.Count(); ++i)
        result.Registry.push_back(datasets.GetByIndex(i).Name);
    return result;
}

// Waves read ahead on every core leave the same as waves read one by one as their sounds come:
// the same sounds in the same order, the same messages, the same registry; and a wave shared by
// sounds gets what the fastest of them needs.
TEST_F(Loader, ParallelAndSerialLoadsLeaveTheSame)
{
    // This file exists and can be opened, so it fails later than a missing one does.
    std::ofstream(FBase / "text.wav") << "not a wave at all";
    // A second rate and channel count, and with 8820 samples the largest of the waves.
    kit::WriteWave((FBase / "stereo.wav").string(), 44100, 2, kit::Constant(0.25f, 8820));
    // At y = 3 the sound runs at up to three times the wave's own rate, while the slow one below
    // peaks at 1 and does not exceed it.
    const std::string fast = "<frequency value=\"RPM\"><refpoint x=\"0\" y=\"0\"/><refpoint x=\"1\" y=\"3\"/></frequency>";
    const std::string slow = "<frequency value=\"RPM\"><refpoint x=\"0\" y=\"0\"/><refpoint x=\"1\" y=\"1\"/></frequency>";
    // The divisor's curve runs from -1 to 1 and passes 0, so the quotient has no finite bound.
    const std::string unbounded = "<frequency operator=\"DIVIDE\"><dependency value=\"RPM\"><refpoint x=\"0\" y=\"1\"/>"
                                  "</dependency><dependency value=\"Neu\"><refpoint x=\"0\" y=\"-1\"/><refpoint x=\"1\" "
                                  "y=\"1\"/></dependency></frequency>";
    // The wave depends on i % 3 and the body on i % 4. These repeat together after 12 sounds, so a
    // count of 24 has each pairing of wave and body twice. Body is used where i % 4 is 3.
    auto many = [&](int Count, const std::string& Body) {
        std::string sounds;
        for (int i = 0; i < Count; ++i)
            sounds += "<sound name=\"S" + std::to_string(i) + "\"><file name=\"" + (i % 3 == 0 ? "sub\\b.wav" : i % 3 == 1 ? "stereo.wav" : "a.wav") +
                      "\"/>" + (i % 4 == 0 ? slow : i % 4 == 1 ? fast : i % 4 == 2 ? unbounded : Body) + "</sound>";
        return sounds;
    };
    // The sets with two possible faults are about order: waves read ahead may fail early, but the
    // message has to be for the fault that comes first in the document.
    const struct {
        const char* What;
        std::string Xml;
    } sets[] = {
        {"shared waves, every kind of range", Set(many(24, ""))},
        {"a slow sound, then a fast one on its wave", Set(Sound("Slow", slow) + Sound("Fast", fast) + Sound("Plain"))},
        {"a wave that is no wave in the middle",
         Set(many(5, "") + "<sound name=\"X\"><file name=\"text.wav\"/></sound>" + many(5, ""))},
        {"a missing wave before a fault in the content",
         Set(many(3, "") + "<sound name=\"X\"><file name=\"nope.wav\"/></sound>" + Sound("B", "", " looped=\"yes\""))},
        {"a fault in the content after a missing name's sound",
         Set(many(4, "") + Sound("V", "<volume value=\"Spaet\"><refpoint x=\"0\" y=\"0\"/></volume>") +
             "<sound name=\"Y\"></sound>" + many(2, ""))},
        {"expressions nested too deep", Set(many(2, "") + Sound("D", "<volume operator=\"add\">" + [] {
                                                std::string open, close;
                                                // Counting from 0 up to and including the limit
                                                // gives one <add> more than MaxExpressionDepth. The
                                                // elements are closed here, so depth is the one
                                                // fault in the set.
                                                for (int i = 0; i <= MaxExpressionDepth; ++i) {
                                                    open += "<add>";
                                                    close += "</add>";
                                                }
                                                return open + close;
                                            }() + "</volume>"))},
        {"no sounds, only the root", "<set name=\"Leer\"/>"},
    };
    for (const auto& set : sets) {
        std::ofstream(FBase / "set.xml", std::ios::binary | std::ios::trunc) << set.Xml;
        const TLoadResult parallel = LoadAs(FBase / "set.xml", FBase, TLoadProgress{});
        // The null leaves the report out and the true asks for the serial load.
        const TLoadResult serial = LoadAs(FBase / "set.xml", FBase, TLoadProgress{nullptr, true});
        EXPECT_EQ(parallel, serial) << set.What;
        EXPECT_TRUE(parallel.Completed) << set.What;
    }
    // A wave played from disk is read ahead the same way: its header alone.
    const std::size_t threshold = audio::StreamThreshold();
    // The threshold is shared by the whole process, so it is put back below. Up to that point the
    // checks are EXPECTs, which do not leave the test early and skip the restoring.
    audio::SetStreamThreshold(10000);
    std::ofstream(FBase / "set.xml", std::ios::binary | std::ios::trunc) << sets[0].Xml;
    const TLoadResult streamed = LoadAs(FBase / "set.xml", FBase, TLoadProgress{});
    EXPECT_EQ(streamed, LoadAs(FBase / "set.xml", FBase, TLoadProgress{nullptr, true}));
    audio::SetStreamThreshold(threshold);
    ASSERT_GT(streamed.Sounds.size(), 1u);
    // Index 1 is S1, which by 1 % 3 plays stereo.wav.
    EXPECT_NE(streamed.Sounds[1].find("streamed"), std::string::npos) << streamed.Sounds[1];

    // Checked once by name: the fast sound's wave has the copies the slow one shares, and a wave
    // no sound plays faster than its own rate has none.
    std::ofstream(FBase / "set.xml", std::ios::binary | std::ios::trunc) << sets[1].Xml;
    const TLoadResult shared = LoadAs(FBase / "set.xml", FBase, TLoadProgress{});
    // Slow, Fast and Plain all play a.wav. Slow alone needs no copies, as the last check shows, so
    // finding them on it proves that its wave was prepared for Fast.
    ASSERT_EQ(shared.Sounds.size(), 3u);
    EXPECT_NE(shared.Sounds[0].find("copies"), std::string::npos) << shared.Sounds[0];
    EXPECT_NE(shared.Sounds[1].find("copies"), std::string::npos) << shared.Sounds[1];
    std::ofstream(FBase / "set.xml", std::ios::binary | std::ios::trunc) << Set(Sound("Slow", slow));
    EXPECT_NE(LoadAs(FBase / "set.xml", FBase, TLoadProgress{}).Sounds[0].find("own samples"), std::string::npos);
}

// A cancelled load keeps the sounds read before it, says nothing and tells its caller, whenever
// it comes; the report counts the sounds as they come.
TEST_F(Loader, CancelKeepsWhatWasRead)
{
    const std::vector<std::string> Names = {"S0", "S1", "S2", "S3", "S4", "S5", "S6", "S7"};
    std::string sounds;
    for (const std::string& name : Names)
        sounds += Sound(name);
    std::ofstream(FBase / "set.xml", std::ios::binary) << Set(sounds);
    // Cancels before the first sound, in the middle and before the last one.
    for (int cancelAt : {0, 3, 7}) {
        std::vector<int> seen;
        TLoadProgress progress;
        // Returning false cancels. Done is the number of sounds already read and so also the index
        // of the one named: with cancelAt = 3 the report for S3 refuses, and S0 to S2 are kept.
        progress.Report = [&](int Done, int Total, const std::string& Sound) {
            EXPECT_EQ(Total, 8);
            // The first report comes before any sound is read.
            if (!Sound.empty()) {
                EXPECT_EQ(Sound, Names[std::size_t(Done)]);
            }
            seen.push_back(Done);
            return Done < cancelAt;
        };
        const TLoadResult result = LoadAs(FBase / "set.xml", FBase, progress);
        EXPECT_FALSE(result.Completed);
        EXPECT_EQ(result.Sounds.size(), std::size_t(cancelAt));
        EXPECT_TRUE(result.Messages.empty());
        ASSERT_FALSE(seen.empty());
        // The refusing report must be the last one; a further call after it would put another
        // number at the end.
        EXPECT_EQ(seen.back(), cancelAt);
    }
}

namespace {

// Checks that the words of the format and the enumerators lead to each other. The reading side
// expects upper case and gives opNone or dirNone for a word it does not know; the writing side
// gives an empty string for those two.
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
    // 9 matches none of the operators, and the result has to be an empty string rather than a null
    // pointer.
    EXPECT_STREQ(OperatorWord(static_cast<TDependencyOperator>(9)), "");

    const struct {
        const char* Word;
        TTriggerDirection Dir;
    } directions[] = {{"UP", dirUp}, {"DOWN", dirDown}, {"BOTH", dirBoth}};
    for (const auto& d : directions) {
        EXPECT_EQ(DirectionOf(d.Word), d.Dir) << d.Word;
        EXPECT_STREQ(DirectionWord(d.Dir), d.Word);
    }
    // "NONE" is no word of the format: it comes out as dirNone like an unknown word and is missing
    // from the list below.
    EXPECT_EQ(DirectionOf("NONE"), dirNone);
    EXPECT_STREQ(DirectionWord(dirNone), "");

    EXPECT_EQ(OperatorWordList(), "ADD, SUBTRACT, MULTIPLY, DIVIDE and MODULO");
    EXPECT_EQ(DirectionWordList(), "UP, DOWN and BOTH");
}

} // namespace

// The filters are optional; their cutoffs come from expressions like any other setting, their q
// from the element, the default for one that is no number or out of range.
TEST_F(Loader, FiltersTakeTheirCutoffsFromExpressionsAndTheirQFromTheElement)
{
    // At 3000 the curve gives 200 + 8000 * 3000 / 6000 = 4200, at 0 it gives 200.
    const std::string rising = "<refpoint x=\"0\" y=\"200\"/><refpoint x=\"6000\" y=\"8200\"/>";
    // The ADD case reaches 4400 because RPM gives 4200 and Speed, left at 0, gives 200. "2,5" is
    // no number and 10.5 is out of range, so both fall back to the default q of 0.7071, without a
    // message.
    const struct {
        const char* What;
        std::string Body;
        float LowQ, LowHz, HighQ, HighHz; // Q 0: no such filter
    } cases[] = {
        {"none", "", 0.0f, 0.0f, 0.0f, 0.0f},
        {"a low-pass curve", "<lowpass value=\"RPM\">" + rising + "</lowpass>", 0.70710678f, 4200.0f, 0.0f, 0.0f},
        {"a high-pass operator",
         "<highpass operator=\"ADD\"><dependency value=\"RPM\">" + rising + "</dependency><dependency value=\"Speed\">" +
             rising + "</dependency></highpass>",
         0.0f, 0.0f, 0.70710678f, 4200.0f + 200.0f},
        {"both, q given", "<lowpass value=\"RPM\" q=\"2.5\">" + rising + "</lowpass><highpass value=\"Speed\" q=\" 0.5 \">" +
                              rising + "</highpass>",
         2.5f, 4200.0f, 0.5f, 200.0f},
        {"q with a comma, q too high", "<lowpass value=\"RPM\" q=\"2,5\">" + rising +
                                           "</lowpass><highpass value=\"RPM\" q=\"10.5\">" + rising + "</highpass>",
         0.70710678f, 4200.0f, 0.70710678f, 4200.0f},
    };
    // Set once for all cases: the registry belongs to the fixture and is not cleared with the
    // sounds.
    FDatasets.SetValueByID(1, 3000.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        FSounds.Clear();
        Load(Set(Sound("M", c.Body)));
        ASSERT_TRUE(FMessages.empty());
        ASSERT_EQ(FSounds.Count(), 1);
        const TAudioFileStream& stream = *FSounds.Get(0).FStream;
        // Works out the cutoffs from the current values and hands them to the stream, so the
        // checks have to follow it.
        UpdateSounds(FSounds, FDatasets);
        EXPECT_FLOAT_EQ(stream.LowPass().Q, c.LowQ);
        EXPECT_FLOAT_EQ(stream.HighPass().Q, c.HighQ);
        // Without the filter there is no cutoff to compare.
        if (c.LowQ != 0.0f) {
            EXPECT_FLOAT_EQ(stream.LowPass().Hz, c.LowHz);
        }
        if (c.HighQ != 0.0f) {
            EXPECT_FLOAT_EQ(stream.HighPass().Hz, c.HighHz);
        }
    }
}

TEST_F(Loader, SendsRouteTheSoundAtLevelsTheirExpressionsGive)
{
    using audio::ChannelTarget;
    using audio::TSendGroup;
    const std::string half = "<refpoint x=\"0\" y=\"0\"/><refpoint x=\"6000\" y=\"1\"/>";  // RPM 3000: 0.5
    // At RPM 3000 this gives -1.5, which must arrive as 0.
    const std::string below = "<refpoint x=\"0\" y=\"-2\"/><refpoint x=\"6000\" y=\"-1\"/>"; // always below 0
    // The limit of 0 to 1 applies to each send by itself: three halves added inside one send are
    // cut from 1.5 to 1, while two sends to the rear at 1 and 0.5 add up to 1.5. A send with an
    // unknown target or none is dropped without a message and is not counted in Sends.
    const struct {
        const char* What;
        std::string Body;
        std::size_t Sends; // kept by the sound
        std::vector<std::pair<int, float>> Levels; // every other target 0
    } cases[] = {
        {"no send", "", 0, {}},
        {"one without points: full level", "<send to=\"rear\"/>", 1, {{int(TSendGroup::Rear), 1.0f}}},
        {"one following a value", "<send to=\"lfe\" value=\"RPM\">" + half + "</send>", 1,
         {{int(TSendGroup::Lfe), 0.5f}}},
        {"several, an operator clamped to 1",
         "<send to=\"front\"/><send to=\"side\" value=\"RPM\">" + half +
             "</send><send to=\"center\" operator=\"ADD\"><dependency value=\"RPM\">" + half +
             "</dependency><dependency value=\"RPM\">" + half + "</dependency><dependency value=\"RPM\">" + half +
             "</dependency></send>",
         3, {{int(TSendGroup::Front), 1.0f}, {int(TSendGroup::Side), 0.5f}, {int(TSendGroup::Center), 1.0f}}},
        {"a channel number", "<send to=\"3\"/>", 1, {{ChannelTarget(3), 1.0f}}},
        {"below 0 is silent", "<send to=\"8\" value=\"RPM\">" + below + "</send>", 1, {{ChannelTarget(8), 0.0f}}},
        {"two to one group add up", "<send to=\"rear\"/><send to=\"rear\" value=\"RPM\">" + half + "</send>", 2,
         {{int(TSendGroup::Rear), 1.5f}}},
        {"unknown groups are ignored", "<send to=\"centre\"/><send to=\"9\"/><send value=\"RPM\"/><send to=\"side\"/>", 1,
         {{int(TSendGroup::Side), 1.0f}}},
    };
    FDatasets.SetValueByID(1, 3000.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        FSounds.Clear();
        Load(Set(Sound("M", c.Body)));
        ASSERT_TRUE(FMessages.empty()) << FDetails.front();
        ASSERT_EQ(FSounds.Count(), 1);
        EXPECT_EQ(FSounds.Get(0).FSends.size(), c.Sends);
        // The levels are worked out here, after loading, from the RPM of 3000 set above.
        UpdateSounds(FSounds, FDatasets);
        // The braces zero all levels, so the loop below also finds sound sent to a target that the
        // case does not list.
        audio::TSendLevels expected{};
        for (const auto& [target, level] : c.Levels)
            expected[std::size_t(target)] = level;
        const audio::TSendLevels& got = FSounds.Get(0).FStream->Sends();
        for (std::size_t t = 0; t < expected.size(); ++t)
            EXPECT_FLOAT_EQ(got[t], expected[t]) << audio::NameOfSendTarget(int(t));
    }
}
