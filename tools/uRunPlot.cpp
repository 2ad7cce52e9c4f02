/*
 * Records a run as tracks of changes and draws it, or a sound set's expressions, with QPainter.
 * TRunHistory::Add takes a snapshot per update pass and appends a point only when something
 * differs from the last one; PlotRun then draws these points as steps over one time axis.
 * PlotExpressions needs no history: it sweeps the registry's values through each sound's
 * dependency trees and plots the results. Both work out the picture's height before Write creates
 * the image and calls back to paint, so the height sums and the painting loops have to advance y
 * by the same amounts.
 */
#include "tools/uRunPlot.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSvgGenerator>

#include "audio/uSpeakerLayout.h"
#include "sound/uDatasets.h"
#include "sound/uDependency.h"
#include "sound/uSound.h"

namespace {

constexpr int Width = 1200;
constexpr int LabelWidth = 170;
constexpr int Margin = 12;
constexpr int TrackHeight = 34;
constexpr int TrackGap = 4;
constexpr int HeadingHeight = 20;

const QColor ValueColour(40, 90, 170);
const QColor VolumeColour(200, 60, 40);
const QColor PanColour(40, 140, 70);
const QColor FrequencyColour(120, 60, 170);
const QColor LowPassColour(20, 130, 150);
const QColor HighPassColour(150, 110, 20);
const QColor PlayingColour(255, 200, 90, 90);
const QColor SendColours[] = {QColor(200, 60, 40), QColor(40, 90, 170), QColor(40, 140, 70), QColor(120, 60, 170),
                              QColor(150, 110, 20), QColor(20, 130, 150)};
const QColor GridColour(215, 215, 215);

QString Number(double v)
{
    return QString::number(v, 'g', 6);
}

// One strip of the picture: a label at the left, the plot area to its right, the range written
// at its top and bottom.
struct TStrip {
    QRectF Area;
    double Low;
    double High;

    // Pixel y grows downwards, so High lands on the top edge. Values outside the range stick to
    // the nearer edge, and a range without span puts everything in the middle. With -30..0 and v =
    // -7.5, f is 0.75, which is 25.5 pixels above the bottom of a 34 pixel strip.
    double Y(double v) const
    {
        const double span = High - Low;
        const double f = span > 0 ? (v - Low) / span : 0.5;
        return Area.bottom() - std::clamp(f, 0.0, 1.0) * Area.height();
    }
};

void Frame(QPainter& p, const TStrip& s, const QString& Label, const QColor& Colour)
{
    p.setPen(GridColour);
    p.setBrush(Qt::NoBrush);
    p.drawRect(s.Area);
    p.setPen(Colour);
    p.drawText(QRectF(Margin, s.Area.top(), LabelWidth - 2 * Margin - 40, s.Area.height()),
               Qt::AlignLeft | Qt::AlignVCenter, Label);
    p.setPen(Qt::darkGray);
    const QRectF scale(LabelWidth - Margin - 50, s.Area.top() - 2, 50 + Margin / 2.0, s.Area.height() + 4);
    p.drawText(scale, Qt::AlignRight | Qt::AlignTop, Number(s.High));
    p.drawText(scale, Qt::AlignRight | Qt::AlignBottom, Number(s.Low));
}

// Low and high of Values, widened to Floor..Ceiling at least and never empty.
std::pair<double, double> Range(const std::vector<double>& Values, double Floor, double Ceiling)
{
    double low = Floor, high = Ceiling;
    // An infinity or NaN is left out, since a single one would make the scale useless for the
    // other values.
    for (double v : Values)
        if (std::isfinite(v)) {
            low = std::min(low, v);
            high = std::max(high, v);
        }
    // Equal ends are spread by 1 each way: Values, Floor and Ceiling all 5 give 4..6, and Y puts
    // the line mid-strip.
    if (!(high > low)) {
        low -= 1;
        high += 1;
    }
    return {low, high};
}

// A value held from each point to the next: drawn as steps.
template <class TPoint>
void Steps(QPainter& p, const TStrip& s, const std::vector<TPoint>& Points, double T0, double T1,
           const std::function<double(const TPoint&)>& Value, const QColor& Colour)
{
    if (Points.empty())
        return;
    // Needs T1 > T0; PlotRun sees to it by making t1 at least 1.
    const auto x = [&](double t) { return s.Area.left() + (t - T0) / (T1 - T0) * s.Area.width(); };
    QPainterPath path;
    path.moveTo(x(Points.front().Seconds), s.Y(Value(Points.front())));
    for (std::size_t i = 1; i < Points.size(); ++i) {
        // Across at the old value, then straight up or down to the new one: points (0 s, 1) and (2
        // s, 3) stay at 1 until 2 s and jump there.
        path.lineTo(x(Points[i].Seconds), s.Y(Value(Points[i - 1])));
        path.lineTo(x(Points[i].Seconds), s.Y(Value(Points[i])));
    }
    // Only changes are recorded, so the last value holds until T1; a value that never changed has
    // one point and gets its whole line from here.
    path.lineTo(x(T1), s.Y(Value(Points.back())));
    p.setPen(QPen(Colour, 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

// Paints into an SVG or PNG file of the given size.
void Write(const std::string& FileName, int Height, const std::function<void(QPainter&)>& Paint)
{
    const QString name = QString::fromStdString(FileName);
    const QSize size(Width, Height);
    // The ending alone picks the format, whatever its case, and anything but .svg or .png throws
    // before painting.
    if (name.endsWith(".svg", Qt::CaseInsensitive)) {
        QSvgGenerator svg;
        svg.setFileName(name);
        svg.setSize(size);
        svg.setViewBox(QRect(QPoint(0, 0), size));
        svg.setTitle("Kora-Klangerzeuger");
        QPainter p;
        if (!p.begin(&svg))
            throw std::runtime_error("cannot write " + FileName);
        p.fillRect(QRect(QPoint(0, 0), size), Qt::white);
        Paint(p);
        p.end();
        return;
    }
    if (!name.endsWith(".png", Qt::CaseInsensitive))
        throw std::runtime_error("a picture is written as .svg or .png, not " + FileName);
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    Paint(p);
    p.end();
    if (!image.save(name, "PNG"))
        throw std::runtime_error("cannot write " + FileName);
}

// Gives a reference into Spellings or to Name itself, so Name must outlive the result: a temporary
// passed here can dangle after the full expression.
const std::string& Spelled(const std::map<std::string, std::string>& Spellings, const std::string& Name)
{
    const auto spelling = Spellings.find(Name);
    return spelling == Spellings.end() ? Name : spelling->second;
}

void TimeAxis(QPainter& p, double Top, double Left, double Right, double T0, double T1)
{
    const double span = T1 - T0;
    // A power of ten that splits the span into 5 to just under 50 parts, then coarsened by 2 or 5
    // when there are more than 12. A span of 60 gives step 10; 200 gives 10, 20 parts, so 20; 400
    // gives 10, 40 parts, so 50. T1 must be past T0, or there is no logarithm to take.
    double step = std::pow(10.0, std::floor(std::log10(span / 5)));
    if (span / step > 12)
        step *= span / step > 30 ? 5 : 2;
    p.setPen(Qt::darkGray);
    // Starts at the first multiple of step not before T0. The small allowance keeps a tick at T1
    // that repeated adding has pushed slightly past it.
    for (double t = std::ceil(T0 / step) * step; t <= T1 + 1e-9; t += step) {
        const double x = Left + (t - T0) / span * (Right - Left);
        p.drawLine(QPointF(x, Top), QPointF(x, Top + 4));
        p.drawText(QRectF(x - 40, Top + 4, 80, 16), Qt::AlignHCenter | Qt::AlignTop, Number(t) + " s");
    }
}

} // namespace

// Seconds must not go down from call to call, since points are appended and later drawn in that
// order.
void TRunHistory::Add(double Seconds, const TSounds& Sounds, const TDatasets& Datasets)
{
    for (std::int32_t i = 0; i < Datasets.Count(); ++i) {
        const TDataset d = Datasets.GetByIndex(i);
        if (d.ID == -1)
            continue;
        const std::string& name = Spelled(Spellings, d.Name);
        auto track = std::find_if(Values.begin(), Values.end(), [&](const TValueTrack& t) { return t.Name == name; });
        if (track == Values.end())
            track = Values.insert(Values.end(), {name, {}});
        if (track->Points.empty() || track->Points.back().Value != d.Value)
            track->Points.push_back({Seconds, d.Value});
    }
    for (std::int32_t i = 0; i < Sounds.Count(); ++i) {
        const TSound& s = Sounds.Get(i);
        // this-> is needed because the parameter Sounds hides the member of the same name.
        auto track = std::find_if(this->Sounds.begin(), this->Sounds.end(), [&](const TSoundTrack& t) { return t.Name == s.FName; });
        if (track == this->Sounds.end())
            track = this->Sounds.insert(this->Sounds.end(), {s.FName, {}, {}});
        // Each target once, in the order of first appearance: sends to 3, 5 and 3 again give {3,
        // 5}. Levels are read from the stream by target, so a repeat would only draw the same
        // curve twice.
        std::vector<int> targets;
        for (const TSound::TSend& send : s.FSends)
            if (std::find(targets.begin(), targets.end(), send.Target) == targets.end())
                targets.push_back(send.Target);
        track->SendTargets = targets;
        std::vector<double> sends;
        for (const int target : targets)
            sends.push_back(double(s.FStream->Sends()[std::size_t(target)]));
        // The stream's volume and pan are divided by 100 to get dB, so -600 becomes -6. A filter
        // without a Dep is noted as -1, which PlotRun tells from a real cutoff by the sign.
        const TSoundPoint point{Seconds,
                                s.FStream->Volume() / 100.0,
                                s.FStream->Pan() / 100.0,
                                static_cast<double>(s.FStream->Frequency()),
                                s.FLowPass.Dep ? double(s.FStream->LowPass().Hz) : -1.0,
                                s.FHighPass.Dep ? double(s.FStream->HighPass().Hz) : -1.0,
                                s.FStream->Playing(),
                                sends};
        // One differing field is enough to store the whole point, so all curves of a sound share
        // the same times. The pointer is used before push_back, which may move the points.
        const TSoundPoint* last = track->Points.empty() ? nullptr : &track->Points.back();
        if (!last || last->VolumeDb != point.VolumeDb || last->PanDb != point.PanDb ||
            last->Frequency != point.Frequency || last->LowPassHz != point.LowPassHz ||
            last->HighPassHz != point.HighPassHz || last->Playing != point.Playing || last->Sends != point.Sends)
            track->Points.push_back(point);
    }
    // Set on passes without changes too, so that held values are drawn up to the last pass.
    End = Seconds;
}

void PlotRun(const TRunHistory& History, const std::string& FileName)
{
    // At least one second, as a history with End 0 would otherwise divide by zero in the time
    // scale and in TimeAxis.
    const double t0 = 0, t1 = std::max(History.End, 1.0);

    const int valueRows = static_cast<int>(History.Values.size());
    // A sound with filters gets a fourth strip, its cutoffs.
    const auto filtered = [](const TRunHistory::TSoundTrack& Sound) {
        return std::any_of(Sound.Points.begin(), Sound.Points.end(),
                           [](const auto& Point) { return Point.LowPassHz >= 0 || Point.HighPassHz >= 0; });
    };
    // And one with sends another, their levels.
    const auto strips = [&](const TRunHistory::TSoundTrack& Sound) {
        return 3 + (filtered(Sound) ? 1 : 0) + (Sound.SendTargets.empty() ? 0 : 1);
    };
    // The 30 pixels take the time axis, 4 of tick and 16 of text. Two values and one plain sound
    // give 12 + 20 + 2 * 38 + 30 + 12 = 150, plus 20 + 3 * 38 = 134, so 284.
    int height = Margin + HeadingHeight + valueRows * (TrackHeight + TrackGap) + 30 + Margin;
    for (const auto& sound : History.Sounds)
        height += HeadingHeight + strips(sound) * (TrackHeight + TrackGap);
    const double left = LabelWidth, right = Width - Margin;

    Write(FileName, height, [&](QPainter& p) {
        double y = Margin;
        p.setPen(Qt::black);
        p.drawText(QRectF(Margin, y, Width, HeadingHeight), Qt::AlignLeft | Qt::AlignVCenter, "Values");
        y += HeadingHeight;
        for (const auto& v : History.Values) {
            std::vector<double> values;
            for (const auto& point : v.Points)
                values.push_back(point.Value);
            // Seeded with the first value rather than 0, so the strip spans just what the value
            // covered: 100, 104, 102 give 100..104. Without points it is 0..1.
            const auto [low, high] = Range(values, values.empty() ? 0 : values.front(), values.empty() ? 1 : values.front());
            const TStrip s{QRectF(left, y, right - left, TrackHeight), low, high};
            Frame(p, s, QString::fromLatin1(v.Name.c_str()), ValueColour);
            Steps<TRunHistory::TValuePoint>(p, s, v.Points, t0, t1, [](const auto& Point) { return Point.Value; }, ValueColour);
            y += TrackHeight + TrackGap;
        }
        for (const auto& sound : History.Sounds) {
            p.setPen(Qt::black);
            p.drawText(QRectF(Margin, y, Width, HeadingHeight), Qt::AlignLeft | Qt::AlignBottom,
                       "Sound \"" + QString::fromLatin1(sound.Name.c_str()) + "\"");
            y += HeadingHeight;
            // Shaded where it plays, across its strips.
            const bool hasFilters = filtered(sound);
            const double rowHeight = strips(sound) * (TrackHeight + TrackGap) - TrackGap;
            const auto x = [&](double t) { return left + (t - t0) / (t1 - t0) * (right - left); };
            // One rectangle per stretch of playing: touching ones would show their seams.
            for (std::size_t i = 0; i < sound.Points.size();) {
                if (!sound.Points[i].Playing) {
                    ++i;
                    continue;
                }
                // j runs to the first point that no longer plays, whose time ends the rectangle;
                // playing to the end of the run closes it at t1. Points at 0 s and 2 s playing and
                // 5 s stopped give one rectangle from 0 to 5.
                std::size_t j = i + 1;
                while (j < sound.Points.size() && sound.Points[j].Playing)
                    ++j;
                const double end = j < sound.Points.size() ? sound.Points[j].Seconds : t1;
                p.fillRect(QRectF(x(sound.Points[i].Seconds), y, x(end) - x(sound.Points[i].Seconds), rowHeight),
                           PlayingColour);
                i = j;
            }
            std::vector<double> volume, pan, frequency;
            for (const auto& point : sound.Points) {
                volume.push_back(point.VolumeDb);
                pan.push_back(point.PanDb);
                frequency.push_back(point.Frequency);
            }
            // Shows at least -30..0 dB and grows when needed: a dip to -48 gives -48..0.
            const auto [vLow, vHigh] = Range(volume, -30, 0);
            // Kept symmetric so that 0 dB is mid-strip: a pan of -45 gives -45..45.
            double panMax = 30;
            for (double v : pan)
                panMax = std::max(panMax, std::fabs(v));
            const auto [fLow, fHigh] = Range(frequency, 0, 0);
            // From here on strips means this table and hides the counting lambda above. Field
            // picks the member to plot, so one loop serves the three curves; Colour refers to the
            // constants at the top.
            const struct {
                const char* Label;
                double Low, High;
                const QColor& Colour;
                double TRunHistory::TSoundPoint::* Field;
            } strips[] = {{"volume dB", vLow, vHigh, VolumeColour, &TRunHistory::TSoundPoint::VolumeDb},
                          {"pan dB", -panMax, panMax, PanColour, &TRunHistory::TSoundPoint::PanDb},
                          {"frequency Hz", fLow, fHigh, FrequencyColour, &TRunHistory::TSoundPoint::Frequency}};
            for (const auto& strip : strips) {
                const TStrip s{QRectF(left, y, right - left, TrackHeight), strip.Low, strip.High};
                Frame(p, s, strip.Label, strip.Colour);
                const auto field = strip.Field;
                Steps<TRunHistory::TSoundPoint>(p, s, sound.Points, t0, t1, [field](const auto& Point) { return Point.*field; },
                                                strip.Colour);
                y += TrackHeight + TrackGap;
            }
            if (hasFilters) {
                // The -1 of a missing filter is left out, or it would pull the scale below 0.
                std::vector<double> cutoffs;
                for (const auto& point : sound.Points)
                    for (double hz : {point.LowPassHz, point.HighPassHz})
                        if (hz >= 0)
                            cutoffs.push_back(hz);
                const auto [cLow, cHigh] = Range(cutoffs, 0, 0);
                const TStrip s{QRectF(left, y, right - left, TrackHeight), cLow, cHigh};
                Frame(p, s, "cutoffs Hz", LowPassColour);
                const auto lowPass = [](const TRunHistory::TSoundPoint& Point) { return Point.LowPassHz; };
                const auto highPass = [](const TRunHistory::TSoundPoint& Point) { return Point.HighPassHz; };
                // front() exists, because hasFilters is true only when some point has a cutoff.
                if (sound.Points.front().LowPassHz >= 0)
                    Steps<TRunHistory::TSoundPoint>(p, s, sound.Points, t0, t1, lowPass, LowPassColour);
                if (sound.Points.front().HighPassHz >= 0)
                    Steps<TRunHistory::TSoundPoint>(p, s, sound.Points, t0, t1, highPass, HighPassColour);
                y += TrackHeight + TrackGap;
            }
            if (!sound.SendTargets.empty()) {
                const TStrip s{QRectF(left, y, right - left, TrackHeight), 0.0, 1.0};
                Frame(p, s, "sends", SendColours[0]);
                double nameAt = left + 4;
                for (std::size_t k = 0; k < sound.SendTargets.size(); ++k) {
                    const QColor& colour = SendColours[k % std::size(SendColours)];
                    // SendTargets is from the latest pass, so a point noted before a reload can
                    // hold fewer levels; the missing ones count as 0.
                    const auto level = [k](const TRunHistory::TSoundPoint& Point) {
                        return k < Point.Sends.size() ? Point.Sends[k] : 0.0;
                    };
                    Steps<TRunHistory::TSoundPoint>(p, s, sound.Points, t0, t1, level, colour);
                    const QString name = QString::fromStdString(audio::NameOfSendTarget(sound.SendTargets[k]));
                    p.setPen(colour);
                    p.drawText(QRectF(nameAt, y + 1, 120, 14), Qt::AlignLeft | Qt::AlignTop, name);
                    nameAt += p.fontMetrics().horizontalAdvance(name) + 10;
                }
                y += TrackHeight + TrackGap;
            }
        }
        TimeAxis(p, y, left, right, t0, t1);
    });
}

// Works on the registry itself: Evaluate is handed Datasets, so each sweep writes its values
// there, and the last ones written remain afterwards.
void PlotExpressions(const TSounds& Sounds, TDatasets& Datasets, const std::map<std::string, std::string>& Spellings,
                     const std::string& FileName)
{
    // The cutoffs' panels only for a set that filters, so that the others' pictures keep their
    // panels' width.
    bool filtered = false;
    for (std::int32_t i = 0; i < Sounds.Count(); ++i)
        filtered = filtered || Sounds.Get(i).FLowPass.Dep || Sounds.Get(i).FHighPass.Dep;
    // Also how many entries of trees below are drawn, so the two filters have to stay last there.
    const int panels = filtered ? 6 : 4;
    constexpr int RowHeight = 130;
    // The 24 pixels under a row hold two legend lines of 14, set 12 apart from 2 below the panel.
    const int height = Margin + Sounds.Count() * (HeadingHeight + RowHeight + 24) + Margin;
    const double panelWidth = (Width - 2 * Margin) / double(panels);

    // The span of x each value's points cover, over every leaf of a tree.
    const auto spans = [](const TDependency& Root) {
        std::map<std::int32_t, std::pair<double, double>> spans;
        std::function<void(const TDependency&)> walk = [&](const TDependency& d) {
            // Only a leaf with an ID and at least one point counts. Several leaves on one value
            // share one entry, so points over 0..10 in one and 5..20 in another give 0..20.
            if (d.FOperator == opNone && d.FID != -1 && d.FRefPoints->Count() > 0) {
                auto [it, added] = spans.try_emplace(d.FID, d.FRefPoints->GetPoint(0).X, d.FRefPoints->GetPoint(0).X);
                for (std::int32_t i = 0; i < d.FRefPoints->Count(); ++i) {
                    it->second.first = std::min<double>(it->second.first, d.FRefPoints->GetPoint(i).X);
                    it->second.second = std::max<double>(it->second.second, d.FRefPoints->GetPoint(i).X);
                }
            }
            for (std::int32_t i = 0; i < d.FChildren->Count(); ++i)
                walk(d.FChildren->Get(i));
        };
        walk(Root);
        // A single x would leave nothing to sweep: 5..5 becomes 4..6.
        for (auto& [id, span] : spans)
            if (!(span.second > span.first)) {
                span.first -= 1;
                span.second += 1;
            }
        return spans;
    };
    const auto nameOf = [&](std::int32_t Id) {
        for (std::int32_t i = 0; i < Datasets.Count(); ++i) {
            const TDataset d = Datasets.GetByIndex(i);
            if (d.ID == Id)
                return QString::fromLatin1(Spelled(Spellings, d.Name).c_str());
        }
        return QString::number(Id);
    };
    const QColor colours[] = {ValueColour, VolumeColour, PanColour, FrequencyColour};

    Write(FileName, height, [&](QPainter& p) {
        double y = Margin;
        for (std::int32_t i = 0; i < Sounds.Count(); ++i) {
            const TSound& sound = Sounds.Get(i);
            p.setPen(Qt::black);
            p.drawText(QRectF(Margin, y, Width, HeadingHeight), Qt::AlignLeft | Qt::AlignBottom,
                       "Sound \"" + QString::fromLatin1(sound.FName.c_str()) + "\"");
            y += HeadingHeight;
            const struct {
                const char* Name;
                const TDependency* Tree;
            } trees[] = {{"volume", sound.FVolumeDep.get()},      {"pan", sound.FPanDep.get()},
                         {"frequency", sound.FFrequencyDep.get()}, {"trigger", sound.FTriggerDep.get()},
                         {"lowpass", sound.FLowPass.Dep.get()},       {"highpass", sound.FHighPass.Dep.get()}};
            for (int k = 0; k < panels; ++k) {
                const QRectF panel(Margin + k * panelWidth + 40, y + 4, panelWidth - 52, RowHeight - 8);
                p.setPen(GridColour);
                // The brush stays off down to drawPath below, which would otherwise fill the
                // curves.
                p.setBrush(Qt::NoBrush);
                p.drawRect(panel);
                p.setPen(Qt::black);
                p.drawText(QRectF(panel.left(), panel.top(), panel.width(), 16), Qt::AlignHCenter, trees[k].Name);
                if (!trees[k].Tree) {
                    p.setPen(Qt::darkGray);
                    p.drawText(panel, Qt::AlignCenter, "none");
                    continue;
                }
                const auto byValue = spans(*trees[k].Tree);
                // Each value swept over its span, the others held at the middle of theirs.
                struct TCurve {
                    std::int32_t Id;
                    std::vector<QPointF> Points; // x 0..1 over the span, y the result
                };
                std::vector<TCurve> curves;
                std::vector<double> results;
                for (const auto& [id, span] : byValue) {
                    // Done anew for each curve, since the sweep before left its own value at the
                    // end of its span.
                    for (const auto& [other, otherSpan] : byValue)
                        Datasets.SetValueByID(other, static_cast<float>((otherSpan.first + otherSpan.second) / 2));
                    TCurve c{id, {}};
                    constexpr int Steps = 200;
                    for (int s = 0; s <= Steps; ++s) {
                        const double f = double(s) / Steps;
                        // Over 10..30, s = 50 gives f = 0.25 and the value 15.
                        Datasets.SetValueByID(id, static_cast<float>(span.first + f * (span.second - span.first)));
                        try {
                            const double v = Evaluate(*trees[k].Tree, Datasets);
                            // x stays a fraction, so values with different spans share the panel;
                            // the legend gives the real ones.
                            c.Points.emplace_back(f, v);
                            results.push_back(v);
                        } catch (const std::exception&) {
                            // A point the expression cannot be evaluated at stays a gap.
                        }
                    }
                    curves.push_back(std::move(c));
                }
                // Zero is in the scale whenever there are results: 3..8 is shown as 0..8. Without
                // results it is 0..1.
                const auto [low, high] = Range(results, 0, results.empty() ? 1 : 0);
                const TStrip strip{panel.adjusted(0, 16, 0, -4), low, high};
                p.setPen(Qt::darkGray);
                p.drawText(QRectF(panel.left() - 40, strip.Area.top() - 6, 38, 14), Qt::AlignRight, Number(high));
                p.drawText(QRectF(panel.left() - 40, strip.Area.bottom() - 8, 38, 14), Qt::AlignRight, Number(low));
                double label = panel.bottom() + 2;
                // Colours follow the order of the IDs within this panel, so one value can have
                // another colour in the next panel; they repeat after four.
                for (std::size_t c = 0; c < curves.size(); ++c) {
                    const QColor& colour = colours[c % std::size(colours)];
                    QPainterPath path;
                    for (std::size_t j = 0; j < curves[c].Points.size(); ++j) {
                        const QPointF at(strip.Area.left() + curves[c].Points[j].x() * strip.Area.width(),
                                         strip.Y(curves[c].Points[j].y()));
                        if (j == 0)
                            path.moveTo(at);
                        else
                            path.lineTo(at);
                    }
                    p.setPen(QPen(colour, 1.5));
                    p.drawPath(path);
                    const auto span = byValue.at(curves[c].Id);
                    p.drawText(QRectF(panel.left(), label, panel.width(), 14), Qt::AlignLeft,
                               nameOf(curves[c].Id) + " " + Number(span.first) + " .. " + Number(span.second));
                    label += 12;
                }
            }
            y += RowHeight + 24;
        }
    });
}
