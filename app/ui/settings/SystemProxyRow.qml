import QtQuick
import QtQuick.Controls
import Tarnfly

// A row of the settings page: whether connecting points the desktop's proxy at the tunnel
// (and disconnecting puts the user's own back). The switch shows the stored setting and
// stores a change at once; the next connect carries it.
Item {
    id: row
    objectName: "systemProxyRow"
    implicitWidth: Units.w(320)
    implicitHeight: Units.h(40)

    Label {
        objectName: "systemProxyLabel"
        anchors.left: parent.left
        anchors.right: toggle.left
        anchors.rightMargin: Units.w(8)
        anchors.verticalCenter: parent.verticalCenter
        text: qsTr("System proxy")
        font.pixelSize: Units.sp(14)
        color: AppTheme.light.text
        elide: Text.ElideRight
    }
    Switch {
        id: toggle
        objectName: "systemProxySwitch"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        checked: AppCtrl.systemProxy
        onToggled: {
            AppCtrl.systemProxy = checked;
            // A click replaces the binding with a plain value; the setting stays the one truth.
            checked = Qt.binding(() => AppCtrl.systemProxy);
        }
    }
}
