#pragma once
// The inspector's drawing of a sound's curves: one small plot per curve, its points joined as the
// update pass interpolates them, held flat beyond its ends, with the point the registry's
// current value gives marked on it. Main thread only.

#include <cstdint>
#include <vector>

#include <QString>
#include <QWidget>

class TDatasets;
class TRefPoints;

class TCurveView : public QWidget {
public:
    struct TCurve {
        QString Title;              // what the curve belongs to and the value it reads
        const TRefPoints* Points;   // not owned; at least one point
        std::int32_t ID;            // the registry value it reads
    };

    explicit TCurveView(QWidget* Parent = nullptr);

    // The curves to draw, which must stay valid until the next call.
    void SetCurves(std::vector<TCurve> Curves);
    // Takes each curve's value from Datasets (every curve's ID must be in it) and repaints.
    void ShowValues(TDatasets& Datasets);

    // The live point of curve Index: the value read and what the curve makes of it.
    QPointF LivePoint(int Index) const;
    int CurveCount() const { return static_cast<int>(FCurves.size()); }

    QSize sizeHint() const override { return {420, 260}; }

protected:
    void paintEvent(QPaintEvent* Event) override;

private:
    std::vector<TCurve> FCurves;
    std::vector<QPointF> FLive;
};
