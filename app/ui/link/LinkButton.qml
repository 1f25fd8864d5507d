import QtQuick
import QtQuick.Controls
import Tarnfly

// The big round button of the link page: the link status as a symbol inside a still ring.
// It reports every tap; the page decides what a tap means in each status.
Item {
    id: button
    objectName: "linkButton"

    // The link state (a Link value); Unknown, Closed or anything else shows the play symbol.
    property int status: Link.Unknown
    // "pause", "busy" or "play": what the status shows, readable by tests.
    readonly property string symbol: status === Link.Opened ? "pause"
                                   : (status === Link.Opening || status === Link.Closing) ? "busy" : "play"

    signal tapped()

    implicitWidth: Units.w(120)
    implicitHeight: Units.w(120)

    MyCustomPainter {
        anchors.fill: parent
    }

    AbstractButton {
        id: tap
        objectName: "linkButtonTap"
        anchors.centerIn: parent
        width: button.width
        height: button.width
        onClicked: button.tapped()

        background: Rectangle {
            radius: width / 2
            color: tap.down ? "#14DC5F0D" : "transparent"
        }

        contentItem: Item {
            // Play: a triangle pointing right, drawn once.
            Canvas {
                objectName: "linkSymbolPlay"
                anchors.centerIn: parent
                anchors.horizontalCenterOffset: width * 0.08
                width: Units.sp(50) * 0.7
                height: Units.sp(50) * 0.8
                visible: button.symbol === "play"
                renderStrategy: Canvas.Immediate
                onWidthChanged: requestPaint()
                onHeightChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d");
                    ctx.reset();
                    ctx.fillStyle = AppTheme.accent;
                    ctx.beginPath();
                    ctx.moveTo(0, 0);
                    ctx.lineTo(width, height / 2);
                    ctx.lineTo(0, height);
                    ctx.closePath();
                    ctx.fill();
                }
            }
            Row {
                objectName: "linkSymbolPause"
                anchors.centerIn: parent
                visible: button.symbol === "pause"
                spacing: Units.sp(50) * 0.22
                Repeater {
                    model: 2
                    Rectangle {
                        width: Units.sp(50) * 0.2
                        height: Units.sp(50) * 0.7
                        radius: width * 0.2
                        color: AppTheme.accent
                    }
                }
            }
            BusyIndicator {
                objectName: "linkSymbolBusy"
                anchors.centerIn: parent
                width: Units.sp(50)
                height: width
                // Running only while shown: no animation in the still states.
                running: button.symbol === "busy"
                visible: running
                palette.dark: AppTheme.accent
            }
        }
    }
}
