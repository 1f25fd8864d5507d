import QtQuick
import QtQuick.Controls
import Tarnfly

// The signed-in account as the service reports it: e-mail, user type and one block per
// purchased plan. Asked again every time the page comes on screen (the main window
// makes the page anew each time), so a login elsewhere shows on the next visit.
Rectangle {
    id: page
    objectName: "accountPage"
    color: AppTheme.light.background

    // The body waits for the query to start, so the account kept from the last visit is
    // never built only to be dropped a moment later.
    property bool asked: false
    Component.onCompleted: {
        AccountCtrl.queryInfo();
        asked = true;
    }

    // One line of the account: the label on the left, the value on the right in grey.
    component InfoRow: Rectangle {
        id: row
        property string label
        property string value
        property string rowName

        width: parent ? parent.width : 0
        height: Math.max(labelText.implicitHeight, valueText.implicitHeight) + 2 * Units.h(10)
        color: "white"

        Label {
            id: labelText
            objectName: row.rowName + "Label"
            anchors.left: parent.left
            anchors.leftMargin: Units.w(10)
            anchors.verticalCenter: parent.verticalCenter
            // The value keeps its room; a long label gives way.
            width: Math.min(implicitWidth, row.width - 3 * Units.w(10) - Math.min(valueText.implicitWidth, row.width / 2))
            elide: Text.ElideRight
            text: row.label
            font.pixelSize: Units.sp(15)
        }
        Label {
            id: valueText
            objectName: row.rowName + "Value"
            anchors.right: parent.right
            anchors.rightMargin: Units.w(10)
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, row.width - 3 * Units.w(10) - labelText.width)
            horizontalAlignment: Text.AlignRight
            elide: Text.ElideLeft
            text: row.value
            color: Qt.rgba(0, 0, 0, 0.54)
            font.pixelSize: Units.sp(15)
        }
    }

    component Divider: Rectangle {
        width: parent ? parent.width : 0
        height: 1
        color: Qt.rgba(0, 0, 0, 0.12)
    }

    Loader {
        id: body
        objectName: "accountBody"
        anchors.fill: parent
        active: page.asked
        sourceComponent: {
            switch (AccountCtrl.status) {
            case Load.Error:
                return errorView;
            case Load.Empty:
                return emptyView;
            case Load.Success:
                return accountView;
            default:
                return loadingView;
            }
        }
    }

    Component {
        id: loadingView
        CustomLoadingWidget {}
    }
    Component {
        id: errorView
        CustomErrorWidget {
            onRetry: AccountCtrl.queryInfo()
        }
    }
    Component {
        id: emptyView
        CustomEmptyWidget {}
    }
    Component {
        id: accountView
        Flickable {
            id: flick
            objectName: "accountView"
            contentWidth: width
            contentHeight: content.height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
                objectName: "accountScrollBar"
                // Drawn while there is more to read.
                policy: size < 1 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            }
            // Comes back where the user left it.
            KeptScroll {
                view: flick
                name: "account"
            }

            readonly property accountInfo account: AccountCtrl.account

            Column {
                id: content
                width: flick.width

                Divider {}
                InfoRow {
                    rowName: "accountEmail"
                    // Shown as written in both languages.
                    label: "Email"
                    value: flick.account.email
                }
                Divider {}
                InfoRow {
                    rowName: "accountUserType"
                    label: qsTr("User Type")
                    // Translated by the converter itself; empty when the service sent none.
                    value: flick.account.hasUserType ? AccountTypeConvert.userTypeToString(flick.account.userType) : ""
                }
                Divider {}
                Item {
                    width: parent.width
                    height: Units.h(10)
                }
                Repeater {
                    objectName: "accountOrders"
                    model: AccountCtrl.orders
                    delegate: Column {
                        id: order
                        required property int index
                        required property string goodsCate
                        required property string goodsName
                        required property string usedFlow
                        required property string usableFlow
                        required property string expiredAt
                        required property string orderLock
                        readonly property string prefix: "accountOrder" + index

                        objectName: prefix
                        width: parent ? parent.width : 0

                        Divider {}
                        InfoRow {
                            rowName: order.prefix + "Cate"
                            label: order.goodsCate
                            value: order.goodsName
                        }
                        Divider {}
                        InfoRow {
                            rowName: order.prefix + "Used"
                            label: qsTr("Used traffic")
                            value: order.usedFlow
                        }
                        Divider {}
                        InfoRow {
                            rowName: order.prefix + "Usable"
                            label: qsTr("Available flow")
                            value: order.usableFlow
                        }
                        Divider {}
                        InfoRow {
                            rowName: order.prefix + "Expire"
                            label: qsTr("Expire date")
                            value: order.expiredAt
                        }
                        Divider {}
                        InfoRow {
                            rowName: order.prefix + "Status"
                            label: qsTr("Package status")
                            value: order.orderLock
                        }
                        Divider {}
                        Item {
                            width: parent.width
                            height: Units.h(10)
                        }
                    }
                }
            }
        }
    }
}
