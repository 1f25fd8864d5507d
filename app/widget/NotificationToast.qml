import QtQuick
import QtQuick.Controls
import Tarnfly

// The transient notification of a window, drawn from the Toast singleton: title and text
// on one strip in the band above the top bar, which holds no control on any screen, so
// a notice never hides what it points at (the login button of "Please login to use it").
// It takes no input and stays above dialogs.
Popup {
    id: toast
    objectName: "notificationToast"

    parent: Overlay.overlay
    x: Units.w(12)
    y: 0
    z: 999
    modal: false
    dim: false
    focus: false
    closePolicy: Popup.NoAutoClose
    width: parent ? parent.width - 2 * Units.w(12) : Units.w(400)
    // The band the main window leaves free above its top bar.
    height: Units.h(PlatformConfig.topHeight)
    padding: 0
    leftPadding: Units.w(12)
    rightPadding: Units.w(12)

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

    contentItem: Row {
        spacing: Units.w(10)
        Label {
            objectName: "notificationTitle"
            anchors.verticalCenter: parent.verticalCenter
            // Keys from the controllers, looked up here so that a language change reaches them.
            text: qsTr(Toast.title)
            color: AppTheme.light.primary
            font.pixelSize: Units.sp(14)
            font.bold: true
        }
        Label {
            objectName: "notificationText"
            // Beside the title, the first of the row.
            width: parent.width - parent.children[0].width - parent.spacing
            height: parent.height
            verticalAlignment: Text.AlignVCenter
            text: qsTr(Toast.message)
            color: AppTheme.light.text
            font.pixelSize: Units.sp(13)
            // A long reason takes a second, smaller line rather than being cut.
            wrapMode: Text.Wrap
            fontSizeMode: Text.Fit
            minimumPixelSize: Units.sp(8)
        }
    }
}
