pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Tarnfly

// The five entries on the left. Pressing one asks the window to change the page
// (`changePage`, given by the window); when it agrees, that entry is the selected one.
Column {
    id: nav
    objectName: "leftNavigationBar"
    spacing: Units.h(10)

    // Takes the pressed entry's index; true when the page has changed.
    property var changePage: function(index) { return false; }
    property int selectedIndex: 0

    // Navigation keys: the table's English texts; objectNames stay the same in every language.
    readonly property var entries: [
        { key: "Link", name: "navLink" },
        { key: "Help", name: "navHelp" },
        { key: "Account", name: "navAccount" },
        { key: "Setting", name: "navSetting" },
        { key: "About", name: "navAbout" }
    ]

    Repeater {
        model: nav.entries
        delegate: Button {
            id: entry
            required property var modelData
            required property int index
            readonly property bool selected: nav.selectedIndex === entry.index

            objectName: modelData.name
            width: Math.max(Units.w(170), implicitWidth)
            height: Math.max(Units.h(35), implicitHeight)
            checkable: false
            checked: selected
            text: qsTr(modelData.key)
            font.pixelSize: Units.sp(20)
            contentItem: Label {
                text: entry.text
                font: entry.font
                color: entry.selected ? "white" : "black"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            background: Rectangle {
                radius: Units.h(20)
                color: entry.selected ? AppTheme.accent : (entry.down ? "#14000000" : "transparent")
            }
            onClicked: {
                const change = nav.changePage;
                if (change(entry.index))
                    nav.selectedIndex = entry.index;
            }
        }
    }
}
