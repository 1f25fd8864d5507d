import QtQuick
import Tarnfly

// An indeterminate circular progress indicator: three quarters of a ring turning once a
// second. Drawn on a canvas once; only the rotation animates (on the GUI thread, so the
// offscreen software renderer turns it too).
Item {
    id: spinner
    property color color: AppTheme.accent
    property real lineWidth: Math.max(2, width / 10)
    property bool running: visible

    implicitWidth: Units.w(36)
    implicitHeight: implicitWidth

    Canvas {
        id: ring
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const r = Math.min(width, height) / 2 - spinner.lineWidth / 2;
            ctx.lineWidth = spinner.lineWidth;
            ctx.lineCap = "round";
            ctx.strokeStyle = spinner.color;
            ctx.beginPath();
            ctx.arc(width / 2, height / 2, r, 0, Math.PI * 1.5);
            ctx.stroke();
        }
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()

        NumberAnimation on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: spinner.running
        }
    }
    onColorChanged: ring.requestPaint()
    onLineWidthChanged: ring.requestPaint()
}
