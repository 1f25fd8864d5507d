import QtQuick
import QtQuick.Controls
import Tarnfly

// The strip under the map while the link is open: the local address, the node and mode,
// the connection time, and the totals and rates of the newest traffic sample. It keeps
// nothing of its own: every text comes from the inputs and TrafficText.
Rectangle {
    id: chart
    objectName: "trafficStatChart"
    color: "white"

    property statdataValue last
    property networkAdapterValue adapter
    property nodeLinkValue node
    property int mode: 0
    // The statistics port could not be bound: no figures will come.
    property bool statsUnavailable: false

    // The panel's clock. It moves with every sample and, so that the time does not stand
    // still between samples, once a second while the panel is shown.
    property double now: TrafficText.nowMs()
    onLastChanged: now = TrafficText.nowMs()
    Timer {
        interval: 1000
        repeat: true
        running: chart.visible
        onTriggered: chart.now = TrafficText.nowMs()
    }

    readonly property var figures: TrafficText.figures(chart.last)

    component Divider: Rectangle {
        width: Units.w(2)
        height: parent.height
        color: "#E6E6E6"
    }
    // A label on the left and its figure on the right. The figure keeps its whole
    // width; the label takes what is left and, at three-digit rates, a smaller size.
    component FigureLine: Item {
        id: line
        property string name
        property string key
        property string value
        property color tint: AppTheme.light.text
        width: parent ? parent.width : 0
        height: figure.implicitHeight
        Label {
            objectName: line.name + "Label"
            anchors.verticalCenter: parent.verticalCenter
            width: line.width - figure.implicitWidth - Units.w(4)
            text: TrafficText.label(line.key)
            font.pixelSize: Units.sp(12)
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: Units.sp(6)
            color: AppTheme.light.text
        }
        Label {
            id: figure
            objectName: line.name
            anchors.right: parent.right
            text: line.value
            font.pixelSize: Units.sp(12)
            color: line.tint
        }
    }
    component Small: Label {
        font.pixelSize: Units.sp(12)
        color: AppTheme.light.text
    }

    Row {
        anchors.fill: parent

        // Network information.
        Column {
            objectName: "trafficNetInfo"
            width: Units.w(130)
            height: parent.height
            leftPadding: Units.w(8)
            topPadding: Units.h(4)
            clip: true

            Small {
                objectName: "trafficLocalLabel"
                text: TrafficText.label("Local Network")
            }
            Small {
                objectName: "trafficLocalIp"
                leftPadding: Units.w(20)
                width: parent.width - parent.leftPadding
                // A long (IPv6) address gets a smaller size, never an ellipsis.
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: Units.sp(6)
                text: chart.adapter.ip
            }
            Small {
                objectName: "trafficRemoteLabel"
                text: TrafficText.label("Remote Server")
            }
            // The node's name wraps, and shrinks when even that leaves no room: the whole
            // name is the one thing that tells nodes apart.
            Small {
                objectName: "trafficRemoteServer"
                leftPadding: Units.w(20)
                width: parent.width - parent.leftPadding
                height: Math.max(0, parent.height - y - Units.h(2))
                wrapMode: Text.Wrap
                fontSizeMode: Text.Fit
                minimumPixelSize: Units.sp(6)
                text: TrafficText.remoteServer(chart.node.nodeName, chart.mode)
            }
        }
        Divider {}

        // Link information.
        Item {
            width: parent.width - Units.w(130) - Units.w(150) - 2 * Units.w(2)
            height: parent.height
            Column {
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: Units.h(4)
                spacing: Units.h(1)
                Label {
                    objectName: "trafficMode"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: TrafficText.modeName(chart.mode)
                    color: chart.mode === 1 ? "#2E9E44" : AppTheme.accent
                    font.pixelSize: Units.sp(15)
                }
                Label {
                    objectName: "trafficTimeLabel"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: qsTr("Connection time")
                    color: "grey"
                    font.pixelSize: Units.sp(15)
                }
                Label {
                    objectName: "trafficElapsed"
                    anchors.horizontalCenter: parent.horizontalCenter
                    // Without samples there is no start time to count from.
                    text: chart.statsUnavailable ? "--:--:--" : TrafficText.connectionTime(chart.last, chart.now)
                    color: AppTheme.light.text
                    font.pixelSize: Units.sp(13)
                }
            }
        }
        Divider {}

        // Traffic figures.
        Item {
            width: Units.w(150)
            height: parent.height

            Label {
                objectName: "trafficNoFigures"
                anchors.fill: parent
                anchors.margins: Units.w(6)
                visible: chart.statsUnavailable
                text: qsTr("No traffic figures: the statistics port is in use")
                wrapMode: Text.Wrap
                verticalAlignment: Text.AlignVCenter
                color: "grey"
                font.pixelSize: Units.sp(12)
            }
            Column {
                anchors.fill: parent
                anchors.leftMargin: Units.w(8)
                anchors.rightMargin: Units.w(8)
                topPadding: Units.h(4)
                visible: !chart.statsUnavailable

                FigureLine {
                    name: "trafficReceived"
                    key: "Received"
                    value: chart.figures[0]
                }
                FigureLine {
                    name: "trafficSent"
                    key: "Sent"
                    value: chart.figures[1]
                }
                FigureLine {
                    name: "trafficReceivedRate"
                    key: "Received/sec"
                    value: chart.figures[2]
                    tint: "#4FA9E8"
                }
                FigureLine {
                    name: "trafficSentRate"
                    key: "Sent/sec"
                    value: chart.figures[3]
                    tint: "#E53935"
                }
            }
        }
    }
}
