import QtQuick
import QtQuick.Controls
import Tarnfly

// A row of the settings page: whether connecting points the desktop's proxy at the tunnel
// (and disconnecting puts the user's own back). The switch shows the stored setting and
// stores a change at once; the next connect carries it.
SettingsRow {
    objectName: "systemProxy"
    label: qsTr("System proxy")

    Switch {
        id: toggle
        objectName: "systemProxySwitch"
        checked: AppCtrl.systemProxy
        onToggled: {
            AppCtrl.systemProxy = checked;
            // A click replaces the binding with a plain value; the setting stays the one truth.
            checked = Qt.binding(() => AppCtrl.systemProxy);
        }
    }
}
