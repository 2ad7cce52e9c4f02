#pragma once
// Pictures for the authors of sound sets, drawn with Qt's painter into an SVG or PNG file: a run
// (what every sound did over time, under the values that drove it) and a set's expressions (each
// as a curve over the values it reads). Main thread; a QGuiApplication must exist (fonts).

#include <map>
#include <string>
#include <vector>

class TDatasets;
class TSounds;

// What a run did, pass by pass: every value of the registry that has an ID, and every sound's
// stream settings, by name (so a set reloaded under the run keeps its rows).
class TRunHistory {
public:
    // Notes the state after an update pass at Seconds since the run began.
    void Add(double Seconds, const TSounds& Sounds, const TDatasets& Datasets);

    // The value names as the definitions file spells them (DefinedSpellings), so that the
    // picture shows them as their author wrote them; a name not in it is shown as the registry
    // holds it.
    std::map<std::string, std::string> Spellings;

    struct TValuePoint {
        double Seconds;
        double Value;
    };
    struct TValueTrack {
        std::string Name;
        std::vector<TValuePoint> Points;
    };
    struct TSoundPoint {
        double Seconds;
        double VolumeDb;
        double PanDb;
        double Frequency;
        double LowPassHz, HighPassHz; // -1 for a filter the sound has not
        bool Playing;
        std::vector<double> Sends; // the level at each of the track's SendTargets
    };
    struct TSoundTrack {
        std::string Name;
        std::vector<TSoundPoint> Points;
        std::vector<int> SendTargets; // what the sound is sent to (audio::SendTargetOfName), in file order
    };
    // Each track holds the points where something changed, so a long run at a high message rate
    // keeps only what it draws; End is the time of the last pass.
    std::vector<TValueTrack> Values;
    std::vector<TSoundTrack> Sounds;
    double End = 0;
};

// Writes the run as a picture: the values at the top, then one row per sound with its volume in
// dB, pan in dB, frequency in Hz and, for a sound with filters, their cutoffs in Hz and, for a
// sound with sends, their levels over time, shaded where it plays. FileName ends in ".svg" or
// ".png" (std::runtime_error otherwise, or when the file cannot be written).
void PlotRun(const TRunHistory& History, const std::string& FileName);

// Writes a set's expressions as a picture: one row per sound, one panel per expression (volume,
// pan, frequency, trigger, and the low-pass and high-pass cutoffs when a sound of the set has a
// filter), each the expression's result over the span of x that the points of each value it
// reads cover (other values held at the middle of theirs). Datasets is the registry the set was
// loaded with; its current values change. Spellings as TRunHistory's. FileName as for PlotRun.
void PlotExpressions(const TSounds& Sounds, TDatasets& Datasets, const std::map<std::string, std::string>& Spellings,
                     const std::string& FileName);
