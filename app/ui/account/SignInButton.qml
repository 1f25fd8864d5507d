import QtQuick
import QtQuick.Controls
import Tarnfly

// The raised buttons of the login and register dialogs: at least 100 by 35, radius 10,
// a white label of size 18 on the given ground.
Button {
    id: button

    property color ground: AppTheme.accent

    implicitWidth: Math.max(Units.w(100), implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(Units.h(35), implicitContentHeight + topPadding + bottomPadding)
    leftPadding: Units.w(14)
    rightPadding: Units.w(14)
    topPadding: Units.h(4)
    bottomPadding: Units.h(4)
    font.pixelSize: Units.sp(18)

    contentItem: Label {
        text: button.text
        font: button.font
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 10
        color: button.down ? Qt.darker(button.ground, 1.2) : button.ground
        // Raised: a soft shadow under the ground.
        Rectangle {
            z: -1
            anchors.fill: parent
            anchors.topMargin: 2
            anchors.bottomMargin: -2
            radius: parent.radius
            color: "#33000000"
        }
    }
}
