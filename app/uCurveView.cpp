/*
 * Paints a grid of small line plots, with a dot on each where the curve's input stands now.
 * SetCurves stores the curves and sizes the list of live points to match, ShowValues recomputes
 * those points, and paintEvent draws from both lists by the same index. The curve points are
 * borrowed, so whoever frees them has to hand in a new list first.
 */
#include "app/uCurveView.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPainterPath>

#include "sound/uDatasets.h"
#include "sound/uDependency.h"

namespace {

constexpr int PlotColumns = 2;
constexpr int Gap = 6;

// The stretch of x and y a curve's plot spans: its points, and the live point, with a margin.
QRectF Bounds(const TRefPoints& Points, QPointF Live)
{
    // Starting from the live point keeps the dot inside the plot even when the input lies beyond
    // the curve's ends.
    double x0 = Live.x(), x1 = Live.x(), y0 = Live.y(), y1 = Live.y();
    for (std::int32_t i = 0; i < Points.Count(); ++i) {
        const TRefPoint p = Points.GetPoint(i);
        if (!std::isfinite(p.X) || !std::isfinite(p.Y))
            continue;
        x0 = std::min<double>(x0, p.X);
        x1 = std::max<double>(x1, p.X);
        y0 = std::min<double>(y0, p.Y);
        y1 = std::max<double>(y1, p.Y);
    }
    // paintEvent divides by the width and height of this span, so neither may be zero. A single
    // point at (5, 2) becomes x 4 to 6 and y 1 to 3, and with the margins 3.9 to 6.1 and 0.84 to
    // 3.16.
    if (!(x1 > x0)) {
        x0 -= 1;
        x1 += 1;
    }
    if (!(y1 > y0)) {
        y0 -= 1;
        y1 += 1;
    }
    const double mx = (x1 - x0) * 0.05, my = (y1 - y0) * 0.08;
    return QRectF(QPointF(x0 - mx, y0 - my), QPointF(x1 + mx, y1 + my));
}

} // namespace

TCurveView::TCurveView(QWidget* Parent) : QWidget(Parent)
{
    setMinimumSize(200, 120);
}

void TCurveView::SetCurves(std::vector<TCurve> Curves)
{
    FCurves = std::move(Curves);
    FLive.assign(FCurves.size(), QPointF());
    update();
}

void TCurveView::ShowValues(TDatasets& Datasets)
{
    for (std::size_t i = 0; i < FCurves.size(); ++i) {
        const float x = Datasets.FindValueByID(FCurves[i].ID);
        // A fresh fault per curve, so that one failed lookup does not blank the curves after it.
        TMathFault fault;
        const float y = Interpolate(*FCurves[i].Points, x, fault);
        // NaN stands for "unknown": paintEvent then leaves out both the dot and the numbers in the
        // title.
        FLive[i] = fault ? QPointF(qQNaN(), qQNaN()) : QPointF(x, y);
    }
    update();
}

QPointF TCurveView::LivePoint(int Index) const
{
    return FLive.at(static_cast<std::size_t>(Index));
}

void TCurveView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    if (FCurves.empty()) {
        p.drawText(rect(), Qt::AlignCenter, QString::fromUtf8("Keine Kurven"));
        return;
    }
    p.setRenderHint(QPainter::Antialiasing);
    const int n = static_cast<int>(FCurves.size());
    const int columns = std::min(n, PlotColumns);
    // Rounded up: three curves in two columns give (3 + 2 - 1) / 2 = 2 rows.
    const int rows = (n + columns - 1) / columns;
    const double cellW = double(width()) / columns, cellH = double(height()) / rows;
    const int text = fontMetrics().height();
    for (int i = 0; i < n; ++i) {
        const TCurve& curve = FCurves[static_cast<std::size_t>(i)];
        const QPointF live = FLive[static_cast<std::size_t>(i)];
        const bool liveKnown = std::isfinite(live.x()) && std::isfinite(live.y());
        const QRectF cell(cellW * (i % columns), cellH * (i / columns), cellW, cellH);
        const QRectF plot = cell.adjusted(Gap, Gap + text, -Gap, -Gap);
        p.setPen(palette().text().color());
        QString title = curve.Title;
        if (liveKnown)
            title += QString("  %1 → %2").arg(live.x(), 0, 'g', 6).arg(live.y(), 0, 'g', 6);
        p.drawText(cell.adjusted(Gap, 2, -Gap, 0), Qt::AlignLeft | Qt::AlignTop,
                   fontMetrics().elidedText(title, Qt::ElideRight, int(cell.width()) - 2 * Gap));
        p.setPen(palette().mid().color());
        p.drawRect(plot);
        if (plot.width() < 4 || plot.height() < 4)
            continue;

        // Without a known live point the first curve point takes its place, so that the NaN does
        // not get into the minimum and maximum.
        const QRectF span = Bounds(*curve.Points, liveKnown ? live : QPointF(curve.Points->GetPoint(0).X, curve.Points->GetPoint(0).Y));
        // Widget y grows downwards, hence the subtraction from the bottom; span.top() is the
        // smallest y value, as Bounds builds it.
        const auto at = [&](double x, double y) {
            return QPointF(plot.left() + (x - span.left()) / span.width() * plot.width(),
                           plot.bottom() - (y - span.top()) / span.height() * plot.height());
        };
        // Flat beyond the ends, as the lookup holds them.
        QPainterPath path;
        const TRefPoint first = curve.Points->GetPoint(0);
        path.moveTo(at(span.left(), first.Y));
        for (std::int32_t k = 0; k < curve.Points->Count(); ++k) {
            const TRefPoint q = curve.Points->GetPoint(k);
            if (std::isfinite(q.X) && std::isfinite(q.Y))
                path.lineTo(at(q.X, q.Y));
        }
        path.lineTo(at(span.right(), curve.Points->GetPoint(curve.Points->Count() - 1).Y));
        p.setPen(QPen(palette().highlight().color(), 1.5));
        p.drawPath(path);
        if (liveKnown) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(200, 30, 30));
            p.drawEllipse(at(live.x(), live.y()), 4, 4);
            // Reset, or the next cell's frame would be filled red.
            p.setBrush(Qt::NoBrush);
        }
    }
}
