import QtQuick
import QtQuick.Controls
import Tarnfly

// A row of the settings page: whether the app connects to the chosen node as soon as it has
// started. Off until switched on.
SettingsRow {
    objectName: "connectOnStart"
    label: qsTr("Connect on start")

    Switch {
        objectName: "connectOnStartSwitch"
        checked: DesktopCtrl.connectOnStart
        onToggled: {
            DesktopCtrl.connectOnStart = checked;
            checked = Qt.binding(() => DesktopCtrl.connectOnStart);
        }
    }
}
