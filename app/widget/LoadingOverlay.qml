import QtQuick
import QtQuick.Controls
import Tarnfly

// The loading overlay of a window, drawn from the Loading singleton. Progress dims the
// whole window and takes its input (a modal popup above every dialog, so a dialog that
// starts one is covered by it); an outcome message is shown the same way, without the
// mask unless it asks for one, and goes by itself.
Popup {
    id: overlay
    objectName: "loadingOverlay"

    parent: Overlay.overlay
    anchors.centerIn: parent
    z: 1000
    modal: Loading.blocking
    dim: Loading.blocking
    closePolicy: Popup.NoAutoClose
    focus: Loading.blocking
    padding: Units.w(18)
    width: Math.min(Units.w(240), (parent ? parent.width : Units.w(240)) - Units.w(40))

    Overlay.modal: Rectangle {
        objectName: "loadingMask"
        color: "#99000000"
    }

    visible: Loading.active

    background: Rectangle {
        color: "#2B2B2B"
        radius: Units.w(6)
    }

    contentItem: Column {
        spacing: Units.h(10)

        Spinner {
            objectName: "loadingSpinner"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: Loading.kind === Loading.Progress
            width: Units.sp(32)
            height: width
            color: "white"
        }
        Label {
            objectName: "loadingIcon"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: Loading.active && Loading.kind !== Loading.Progress
            text: Loading.kind === Loading.Success ? "\u2713" : Loading.kind === Loading.Error ? "\u2715" : "i"
            color: Loading.kind === Loading.Error ? "#FF8A80" : "white"
            font.pixelSize: Units.sp(26)
            font.bold: true
        }
        Label {
            objectName: "loadingMessage"
            width: parent.width
            visible: text !== ""
            text: Loading.message
            color: "white"
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: Units.sp(14)
        }
    }
}
