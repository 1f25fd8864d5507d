import QtQuick
import QtQuick.Controls
import Tarnfly

// A row of the settings page: how the link reaches programs. "System proxy" points the
// desktop's proxy at the tunnel (programs that follow it go through the node); "Whole
// machine" routes every program through the node, by the privileged helper (the system
// asks for the administrator's approval on connect). With the whole machine, the kill
// switch keeps the machine off the network if the tunnel dies, until the next connect or
// disconnect. The next connect carries the choice.
Column {
    id: rows

    SettingsRow {
        objectName: "linkReach"
        width: rows.width
        label: qsTr("Applies to")

        Row {
            spacing: Units.w(6)
            RadioButton {
                objectName: "linkReachSystemProxy"
                text: qsTr("System proxy")
                font.pixelSize: Units.sp(15)
                checked: AppCtrl.linkReach === "system_proxy"
                onToggled: if (checked) AppCtrl.linkReach = "system_proxy"
            }
            RadioButton {
                objectName: "linkReachWholeMachine"
                text: qsTr("Whole machine")
                font.pixelSize: Units.sp(15)
                checked: AppCtrl.linkReach === "whole_machine"
                onToggled: if (checked) AppCtrl.linkReach = "whole_machine"
            }
        }
    }
    SettingsRow {
        objectName: "killSwitch"
        width: rows.width
        visible: AppCtrl.linkReach === "whole_machine"
        label: qsTr("Kill switch")

        Switch {
            objectName: "killSwitchSwitch"
            checked: AppCtrl.killSwitch
            onToggled: {
                AppCtrl.killSwitch = checked;
                checked = Qt.binding(() => AppCtrl.killSwitch);
            }
        }
    }
}
