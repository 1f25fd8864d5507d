import QtQuick
import QtQuick.Controls
import Tarnfly

// A row of the settings page: whether the session starts the app at login (an entry in the
// desktop's autostart folder, written and removed with the switch). Off until switched on.
SettingsRow {
    objectName: "startOnLogin"
    label: qsTr("Start on login")

    Switch {
        objectName: "startOnLoginSwitch"
        checked: DesktopCtrl.startOnLogin
        onToggled: {
            DesktopCtrl.startOnLogin = checked;
            // A refused change leaves the setting as it was: the switch follows the setting.
            checked = Qt.binding(() => DesktopCtrl.startOnLogin);
        }
    }
}
