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
    // The design's height, more when wrapped lines need it.
    height: Math.min(Math.max(Units.h(200), texts.implicitHeight + topPadding + bottomPadding),
                     parent ? parent.height - 20 : Units.h(200))

    // "1.3.0(31)"; without a code just the name, without both nothing.
    function describe(name: string, code: string): string {
        return code === "" ? name : name + "(" + code + ")";
    }

    // A label on the left and its version on the right. The version is what the user
    // came to read: it keeps its whole width (and wraps only when it alone is wider than
    // the line), the label wraps into what is left.
    component VersionLine: Item {
        id: line
        property string name
        property string label
        property string value
        property color tint: AppTheme.light.text
        width: parent ? parent.width : 0
        height: Math.max(labelText.implicitHeight, valueText.implicitHeight)
        Label {
            id: labelText
            objectName: line.name + "Label"
            width: line.width - valueText.width - Units.w(8)
            text: line.label
            wrapMode: Text.Wrap
            font.pixelSize: Units.sp(18)
        }
        Label {
            id: valueText
            objectName: line.name + "Version"
            anchors.right: parent.right
            width: Math.min(implicitWidth, line.width * 0.6)
            horizontalAlignment: Text.AlignRight
            text: line.value
            wrapMode: Text.WrapAnywhere
            color: line.tint
            font.pixelSize: Units.sp(18)
        }
    }

    background: Rectangle {
        objectName: "updaterBox"
        color: "white"
        radius: 10
    }

    // The texts sit together in the middle of the box, whatever its height.
    Column {
        id: texts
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
        VersionLine {
            name: "updaterNew"
            label: qsTr("New version") + ":"
            value: dialog.describe(dialog.newName, dialog.newCode)
            tint: "#4FA3E0"
        }
        VersionLine {
            name: "updaterCurrent"
            label: qsTr("Current version") + ":"
            value: dialog.describe(dialog.currentName, dialog.currentCode)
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
