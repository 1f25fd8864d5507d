import QtQuick
import QtQuick.Controls
import Tarnfly

// One row of the settings page: a white strip with an inner margin of 10, the label at
// the left in size 15, and the row's own content at the right.
Rectangle {
    id: row

    property alias label: title.text
    default property alias content: slot.data

    color: "white"
    implicitHeight: Math.max(title.implicitHeight, slot.height) + 2 * Units.h(10)

    Label {
        id: title
        objectName: row.objectName + "Label"
        anchors.left: parent.left
        anchors.leftMargin: Units.w(10)
        anchors.right: slot.left
        anchors.rightMargin: Units.w(10)
        anchors.verticalCenter: parent.verticalCenter
        elide: Text.ElideRight
        color: "black"
        font.pixelSize: Units.sp(15)
    }
    Item {
        id: slot
        anchors.right: parent.right
        anchors.rightMargin: Units.w(10)
        anchors.verticalCenter: parent.verticalCenter
        width: childrenRect.width
        height: childrenRect.height
    }
}
