import QtQuick
import Tarnfly

// The still ring around the connection button: a pale full circle and, over it, an accent
// arc of `sweep` radians from `start` (zero sweep: nothing shows). Painted only when the
// size or the arc changes, never per frame.
Canvas {
    id: painter
    objectName: "linkButtonRing"

    property real start: 0
    property real sweep: 0

    renderStrategy: Canvas.Immediate
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onStartChanged: requestPaint()
    onSweepChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const ring = Units.w(7);
        const arc = Units.w(5);
        // Inset by half the stroke so the ring stays inside the box.
        const r = Math.max(0, Math.min(width, height) / 2 - ring / 2);
        ctx.lineWidth = ring;
        ctx.strokeStyle = "#F8D6C0";
        ctx.beginPath();
        ctx.arc(width / 2, height / 2, r, 0, 2 * Math.PI, false);
        ctx.stroke();
        if (sweep !== 0) {
            ctx.lineWidth = arc;
            ctx.lineCap = "round";
            ctx.strokeStyle = "#DC5F0D";
            ctx.beginPath();
            ctx.arc(width / 2, height / 2, r, start, start + sweep, sweep < 0);
            ctx.stroke();
        }
    }
}
