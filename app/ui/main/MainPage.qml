import QtQuick
import Tarnfly

// The main window's layout: the band left for the title bar, the top bar, the
// navigation on the left and the selected page. Only the selected page exists: a page
// shown anew is made anew, so its start-up work runs again each time.
Item {
    id: page
    objectName: "mainPage"

    property int selectedIndex: 0
    // A page's view state (its scroll position) is kept while it is away in PageStorage,
    // by the page's name below.

    // Pages in navigation order.
    readonly property var pages: [
        { name: "link", component: linkPage },
        { name: "help", component: helpPage },
        { name: "account", component: accountPage },
        { name: "setting", component: settingsPage },
        { name: "about", component: aboutPage }
    ]

    function onChangePage(index: int): bool {
        if (index < 0 || index >= pages.length)
            return false;
        selectedIndex = index;
        return true;
    }

    // The controllers of the window's pages come first, before any page reads them.
    Component.onCompleted: MainAppControllers.ensure()

    Component {
        id: helpPage
        HelpPage {}
    }
    Component {
        id: accountPage
        AccountPage {}
    }
    Component {
        id: settingsPage
        SettingsPage {}
    }
    Component {
        id: linkPage
        LinkPage {}
    }
    Component {
        id: aboutPage
        AboutPage {}
    }

    Column {
        anchors.fill: parent

        Item {
            width: parent.width
            height: Units.h(PlatformConfig.topHeight)
        }
        TopBar {
            id: topBar
            width: parent.width
        }
        Item {
            width: parent.width
            height: Units.h(10)
        }
        Row {
            width: parent.width
            height: parent.height - y
            leftPadding: Units.w(8)
            spacing: Units.w(8)

            LeftNavigationBar {
                id: nav
                width: Units.w(170)
                changePage: page.onChangePage
            }
            Loader {
                id: content
                objectName: "mainContent"
                width: parent.width - nav.width - parent.leftPadding - 2 * parent.spacing
                height: parent.height
                clip: true
                sourceComponent: page.pages[page.selectedIndex].component
            }
        }
    }
}
