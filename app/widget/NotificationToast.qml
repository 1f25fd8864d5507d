import QtQuick
import QtQuick.Controls
import Tarnfly

// The transient notification of a window, drawn from the Toast singleton: title and text
// near the top right, above dialogs, without taking any input.
Popup {
    id: toast
    objectName: "notificationToast"

    parent: Overlay.overlay
    x: parent ? parent.width - width - Units.w(12) : 0
    y: Units.h(12)
    z: 999
    modal: false
    dim: false
    focus: false
    closePolicy: Popup.NoAutoClose
    width: Units.w(220)
    padding: Units.w(12)

    visible: Toast.active

    background: Rectangle {
        color: "white"
        radius: Units.w(4)
        border.color: "#22000000"
        Rectangle {
            width: Units.w(3)
            height: parent.height
            radius: parent.radius
            color: AppTheme.accent
        }
    }

    contentItem: Column {
        spacing: Units.h(4)
        Label {
            objectName: "notificationTitle"
            width: parent.width
            // Keys from the controllers, looked up here so that a language change reaches them.
            text: qsTr(Toast.title)
            color: AppTheme.light.primary
            font.pixelSize: Units.sp(14)
            font.bold: true
            elide: Text.ElideRight
        }
        Label {
            objectName: "notificationText"
            width: parent.width
            text: qsTr(Toast.message)
            color: AppTheme.light.text
            font.pixelSize: Units.sp(13)
            wrapMode: Text.Wrap
        }
    }
}
