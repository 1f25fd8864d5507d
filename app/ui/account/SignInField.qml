import QtQuick
import QtQuick.Controls
import Tarnfly

// One field of the login and register dialogs: a mark in front and the field's label,
// shown as the hint while the field is empty and small above the text once it is not.
// No rule checks what is typed: any text, the empty one too, goes to the service.
TextField {
    id: field

    property url icon
    // Already translated by the dialog.
    property string label

    readonly property bool raised: field.text !== "" || field.activeFocus

    font.pixelSize: Units.sp(18)
    placeholderText: raised ? "" : label
    placeholderTextColor: Qt.rgba(0, 0, 0, 0.45)
    color: "black"
    selectByMouse: true
    leftPadding: mark.width + Units.w(12)
    rightPadding: Units.w(4)
    topPadding: Units.sp(12)
    bottomPadding: Units.sp(2)

    background: Rectangle {
        implicitHeight: Units.sp(42)
        color: "transparent"
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: field.activeFocus ? 2 : 1
            color: field.activeFocus ? AppTheme.accent : Qt.rgba(0, 0, 0, 0.38)
        }
    }

    Image {
        id: mark
        anchors.left: parent.left
        anchors.leftMargin: Units.w(2)
        anchors.verticalCenter: parent.verticalCenter
        anchors.verticalCenterOffset: Units.sp(4)
        width: Units.sp(18)
        height: width
        sourceSize.width: width
        sourceSize.height: height
        source: field.icon
    }

    Label {
        objectName: field.objectName + "Label"
        visible: field.raised
        anchors.left: parent.left
        anchors.leftMargin: field.leftPadding
        anchors.top: parent.top
        text: field.label
        color: field.activeFocus ? AppTheme.accent : Qt.rgba(0, 0, 0, 0.54)
        font.pixelSize: Units.sp(11)
    }
}
