import QtQuick
import QtQuick.Controls
import Tarnfly

// Offers the newer build the service announces. It has no close button: a click outside
// closes it, also when the upgrade is required (then only the notice differs).
// "Upgrade" opens the download page and leaves the dialog open.
Popup {
    id: dialog
    objectName: "updaterDialog"

    // The running build and the offered one; a missing field is an empty text.
    property string currentName: ""
    property string currentCode: ""
    property string newName: ""
    property string newCode: ""
    property string url: ""
    property bool required: false

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    padding: Units.w(15)
    width: Math.min(Units.w(300), parent ? parent.width - 20 : Units.w(300))
    height: Math.min(Units.h(200), parent ? parent.height - 20 : Units.h(200))

    // "1.3.0(31)"; without a code just the name, without both nothing.
    function describe(name: string, code: string): string {
        return code === "" ? name : name + "(" + code + ")";
    }

    background: Rectangle {
        objectName: "updaterBox"
        color: "white"
        radius: 10
    }

    // The texts sit together in the middle of the box, whatever its height.
    Column {
        anchors.centerIn: parent
        width: parent.width
        spacing: Units.h(8)

        Label {
            objectName: "updaterTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: qsTr("Upgrade Tips")
            font.bold: true
            font.pixelSize: Units.sp(20)
            color: AppTheme.accent
        }
        Row {
            width: parent.width
            Label {
                objectName: "updaterNewLabel"
                width: parent.width / 2
                text: qsTr("New version") + ":"
                font.pixelSize: Units.sp(18)
                elide: Text.ElideRight
            }
            Label {
                objectName: "updaterNewVersion"
                width: parent.width / 2
                horizontalAlignment: Text.AlignRight
                text: dialog.describe(dialog.newName, dialog.newCode)
                font.pixelSize: Units.sp(18)
                color: "#4FA3E0"
                elide: Text.ElideRight
            }
        }
        Row {
            width: parent.width
            Label {
                objectName: "updaterCurrentLabel"
                width: parent.width / 2
                text: qsTr("Current version") + ":"
                font.pixelSize: Units.sp(18)
                elide: Text.ElideRight
            }
            Label {
                objectName: "updaterCurrentVersion"
                width: parent.width / 2
                horizontalAlignment: Text.AlignRight
                text: dialog.describe(dialog.currentName, dialog.currentCode)
                font.pixelSize: Units.sp(18)
                elide: Text.ElideRight
            }
        }
        Label {
            objectName: "updaterNotice"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            // An empty line keeps the button where it is either way.
            text: dialog.required ? qsTr("Must upgrade to new version") : " "
            color: "red"
            font.pixelSize: Units.sp(15)
        }
        Button {
            id: upgrade
            objectName: "updaterUpgrade"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Upgrade")
            font.pixelSize: Units.sp(18)
            leftPadding: Units.w(16)
            rightPadding: Units.w(16)
            contentItem: Label {
                text: upgrade.text
                font: upgrade.font
                color: "white"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                implicitWidth: Units.w(100)
                implicitHeight: Units.h(35)
                radius: 4
                color: upgrade.down ? Qt.darker(AppTheme.accent, 1.15) : AppTheme.accent
            }
            // Host refuses an absent or non-web address, so a record without one sends nothing.
            onClicked: Host.openUrl(dialog.url)
        }
    }
}
