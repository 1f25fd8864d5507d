import QtQuick
import QtQuick.Controls
import Tarnfly

// The main page: the map with the connection button, the welcome banner and the node
// list over them; below, the node and mode buttons, covered by the traffic panel while
// the link is open. Everything it shows comes from LinkCtrl.
Item {
    id: page
    objectName: "linkPage"

    readonly property bool opened: LinkCtrl.linkStatus === Link.Opened
    // How the open link reaches programs: the setting as it was when it opened.
    property string reachInForce: ""
    onOpenedChanged: reachInForce = opened ? AppCtrl.linkReach : ""
    readonly property nodeLinkValue node: LinkCtrl.currentNode

    // The connection button: with no node chosen and the link closed, ask for a node and
    // open the list; otherwise connect or disconnect as the status allows.
    function onLinkClick() {
        if (!LinkCtrl.currentNode.chosen && LinkCtrl.linkStatus === Link.Closed) {
            Toast.show("Tips", "Please choice node");
            LinkCtrl.showNodeList = true;
            LinkCtrl.queryNodeList(false);
            return;
        }
        LinkCtrl.touchVpn();
    }

    // Made anew each time the user comes back to this page: the stored node is read again.
    Component.onCompleted: LinkCtrl.getDefaultNode()

    Column {
        anchors.fill: parent
        spacing: Units.h(6)

        // Upper area.
        Item {
            id: upper
            width: parent.width
            height: parent.height - lower.height - 2 * parent.spacing
            clip: true

            Image {
                objectName: "linkMap"
                anchors.fill: parent
                source: "qrc:/Tarnfly/assets/images/map.svg"
                fillMode: Image.PreserveAspectCrop
                sourceSize.width: Math.max(1, width)
                sourceSize.height: Math.max(1, height)
            }
            LinkButton {
                anchors.centerIn: parent
                width: Units.w(120)
                height: Units.w(120)
                // Between the attempts of a reconnect the link is closed, but on its way back.
                status: LinkCtrl.reconnecting && LinkCtrl.linkStatus === Link.Closed ? Link.Opening : LinkCtrl.linkStatus
                onTapped: page.onLinkClick()
            }
            Rectangle {
                objectName: "linkTopTips"
                width: parent.width
                height: Units.h(24)
                color: "#B3FFFFFF"
                Label {
                    objectName: "linkWelcome"
                    anchors.verticalCenter: parent.verticalCenter
                    x: Units.w(10)
                    text: qsTr("Welcome to use")
                    color: AppTheme.light.text
                    font.pixelSize: Units.sp(13)
                }
                // A link lost without the user asking is being connected again.
                Label {
                    objectName: "linkReconnecting"
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.right: parent.right
                    anchors.rightMargin: Units.w(10)
                    visible: LinkCtrl.reconnecting
                    text: qsTr("Reconnecting (attempt %1 of %2)").arg(LinkCtrl.reconnectAttempt).arg(LinkCtrl.reconnectLimit)
                    color: AppTheme.accent
                    font.pixelSize: Units.sp(13)
                }
                Label {
                    objectName: "linkReachInForce"
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.right: parent.right
                    anchors.rightMargin: Units.w(10)
                    visible: page.reachInForce !== "" && !LinkCtrl.reconnecting
                    text: page.reachInForce === "whole_machine" ? qsTr("Whole machine") : qsTr("System proxy")
                    color: AppTheme.light.text
                    font.pixelSize: Units.sp(13)
                }
            }
            // The node list: fades in when shown, gone at once when hidden.
            Loader {
                id: nodeList
                anchors.fill: parent
                active: LinkCtrl.showNodeList
                sourceComponent: NodeListPage {}
                opacity: 0
                onActiveChanged: if (!active) opacity = 0
                onLoaded: fadeList.start()
                NumberAnimation {
                    id: fadeList
                    target: nodeList
                    property: "opacity"
                    from: 0
                    to: 1
                    duration: 500
                }
            }
        }

        // Lower area.
        Item {
            id: lower
            width: parent.width
            // Four lines of the traffic panel, Chinese ones included, at any window size.
            height: Units.h(72)

            Row {
                id: bottomBar
                objectName: "linkBottomBar"
                anchors.fill: parent
                spacing: Units.w(6)
                // Hidden only once the panel covers it whole.
                visible: !panel.active || panel.opacity < 1
                readonly property real buttonWidth: (width - 2 * spacing) / 3

                BottomButton {
                    objectName: "nodeButton"
                    width: bottomBar.buttonWidth
                    height: parent.height
                    picture: page.node.chosen ? page.node.picture : ""
                    title: page.node.chosen ? page.node.nodeName : qsTr("Server Empty")
                    subtitle: page.node.chosen ? qsTr("Server Selected") + "\n" + NoteConvert.speedToString(page.node.speed)
                                               : qsTr("Click Choice Server")
                    onClicked: {
                        LinkCtrl.showNodeList = !LinkCtrl.showNodeList;
                        LinkCtrl.queryNodeList(false);
                    }
                }
                BottomButton {
                    objectName: "smartModeButton"
                    width: bottomBar.buttonWidth
                    height: parent.height
                    picture: "qrc:/Tarnfly/assets/images/smart_mode.svg"
                    title: qsTr("Smart Mode")
                    subtitle: qsTr("Proxy only for\nChinese network")
                    mark: LinkCtrl.mode === 0 ? "checked" : "unchecked"
                    onClicked: LinkCtrl.mode = 0
                }
                BottomButton {
                    objectName: "globalModeButton"
                    width: bottomBar.buttonWidth
                    height: parent.height
                    picture: "qrc:/Tarnfly/assets/images/smart_mode.svg"
                    title: qsTr("Global Mode")
                    subtitle: qsTr("Proxy for\nAll network")
                    mark: LinkCtrl.mode === 1 ? "checked" : "unchecked"
                    onClicked: {
                        if (!AppCtrl.hasLogin) {
                            Toast.show("Tips", "Please login to use it");
                            return;
                        }
                        LinkCtrl.mode = 1;
                    }
                }
            }

            // The traffic panel over the bar while the link is open.
            Loader {
                id: panel
                anchors.fill: parent
                active: page.opened
                opacity: 0
                onActiveChanged: if (!active) opacity = 0
                onLoaded: fadePanel.start()
                NumberAnimation {
                    id: fadePanel
                    target: panel
                    property: "opacity"
                    from: 0
                    to: 1
                    duration: 500
                }
                sourceComponent: TrafficStatChart {
                    last: LinkCtrl.lastSample
                    adapter: LinkCtrl.internetAdapter
                    node: LinkCtrl.currentNode
                    mode: LinkCtrl.mode
                    statsUnavailable: LinkCtrl.statsUnavailable
                }
            }
        }
    }
}
