import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The PIN prompt window. It reads the request from promptBridge.requestJson and ends with
// exactly one bridge call (submitPin, submitVerification or cancel), then quits.
ApplicationWindow {
    id: window
    objectName: "pinPromptWindow"

    readonly property color mainTextColor: "#17252B"
    readonly property color secondaryTextColor: "#5F716E"
    readonly property color accentColor: "#D97706"

    property var envelope: parseRequest(promptBridge ? promptBridge.requestJson : "")
    property var request: (envelope.payload !== null && typeof envelope.payload === "object")
                          ? envelope.payload : envelope
    property string purpose: textOf("purpose") !== "" ? textOf("purpose") : "signing"
    property bool authentication: purpose === "authentication"
    property bool canEntry: purpose === "can"
    property bool verificationOnly: purpose === "remote_nfc_auth" || request.verificationOnly === true
    property bool highRiskAllowed: request.highRiskAllowed === true && !verificationOnly
    // The token reports failed PIN entries since the last good one: a wrong PIN may lock it.
    property bool fewTriesLeft: request.fewTriesLeft === true && !verificationOnly
    property bool answered: false

    property string titleText: canEntry ? "Orvane Sign kortelės registracija" : "Orvane Sign"
    property string originText: textOf("origin")
    property string subjectText: textOf("displayName")
    property string providerText: textOf("providerLabel") !== "" ? textOf("providerLabel")
                                  : (canEntry || verificationOnly ? "Lietuvos asmens tapatybės kortelė" : "USB eID")
    property string certText: joined([textOf("certificateLabel"), textOf("issuer"),
                                      textOf("validTo") !== "" ? "galioja iki " + textOf("validTo") : ""])
    property string tokenText: joined([textOf("tokenLabel"), textOf("tokenModel"),
                                       textOf("tokenSerialSuffix") !== "" ? "…" + textOf("tokenSerialSuffix") : ""])
    property string timeoutText: Number(request.timeoutSeconds) > 0
                                 ? "Galioja " + Math.floor(Number(request.timeoutSeconds)) + " s" : ""
    property string actionText: canEntry ? "Registruoti"
                                : (authentication || verificationOnly ? "Prisijungti" : "Pasirašyti")

    // What is asked and why, in the words of the native dialog, then the details as shown: a
    // screen reader reads it as the prompt's description.
    property string instructionText: verificationOnly
                                     ? "Palikite šį langą atidarytą. Telefone turi būti rodomas tas pats kodas."
                                     : (canEntry ? "CAN – 6 skaitmenų kodas, atspausdintas kortelės priekyje."
                                                 : (authentication ? "Įveskite PIN prisijungimui."
                                                                   : "Įveskite PIN pasirašymui."))
    property string verificationCodeText: textOf("verificationCode") !== "" ? textOf("verificationCode") : "----"
    readonly property string verificationHintText:
        "Telefone patvirtinkite prisijungimą biometriniu būdu, tada pridėkite LT ATK kortelę."
    readonly property string fewTriesText: "Liko nedaug bandymų. Suklydus PIN gali būti užblokuotas."
    property string promptMessage: [instructionText, originText, subjectText, providerText, certText, tokenText,
                                    timeoutText, fewTriesLeft ? fewTriesText : "",
                                    verificationOnly ? verificationCodeText : "",
                                    verificationOnly ? verificationHintText : ""]
                                   .filter(function (line) { return line !== "" }).join("\n")

    function parseRequest(text) {
        if (!text)
            return {}
        try {
            var parsed = JSON.parse(text)
            return (parsed !== null && typeof parsed === "object") ? parsed : {}
        } catch (error) {
            return {}
        }
    }

    function textOf(key) {
        var value = request[key]
        if (typeof value === "string")
            return value
        if (typeof value === "number")
            return String(value)
        return ""
    }

    function joined(parts) {
        return parts.filter(function (part) { return part !== "" }).join(" · ")
    }

    function submit() {
        if (answered)
            return
        if (verificationOnly) {
            answered = true
            promptBridge.submitVerification()
        } else {
            if (pinField.text.length === 0)
                return
            answered = true
            promptBridge.submitPin(pinField.text, highRisk.visible && highRisk.checked)
            pinField.clear()
        }
        Qt.quit()
    }

    // Return presses the focused button too, except while only a code is shown: confirming a
    // login on the phone is never one Return away (Space presses a button, Escape cancels).
    function pressByReturn(action) {
        if (!verificationOnly)
            action()
    }

    function cancelPrompt() {
        if (answered)
            return
        answered = true
        promptBridge.cancel()
        Qt.quit()
    }

    title: "Orvane Sign PIN"
    flags: Qt.Dialog | Qt.WindowStaysOnTopHint
    color: "#F8FAF9"
    width: 480
    height: content.implicitHeight + 48
    minimumWidth: 420
    minimumHeight: height
    visible: true

    palette.highlight: "#0E4751"
    palette.highlightedText: "#FFFFFF"
    palette.windowText: mainTextColor
    palette.text: mainTextColor

    onClosing: cancelPrompt()

    // Escape answers "Atšaukti" wherever the focus is.
    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: window.cancelPrompt()
    }

    FontLoader {
        id: signatureFont
        source: "../fonts/allura-regular.ttf"
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 24
        spacing: 12

        // The window's own accessible object carries only its title: the prompt's message hangs
        // on the dialog its content forms.
        Accessible.role: Accessible.Dialog
        Accessible.name: window.title
        Accessible.description: window.promptMessage

        RowLayout {
            spacing: 4
            Image {
                id: logo
                objectName: "logo"
                source: "../brand/orvane-logo.svg"
                // The mark and the word "Orvane"; the word "Sign" follows in the script face.
                sourceSize: Qt.size(180, 48)
                sourceClipRect: Qt.rect(0, 0, 144, 48)
                Layout.preferredWidth: 144
                Layout.preferredHeight: 48
            }
            Text {
                objectName: "signWord"
                text: "Sign"
                color: accentColor
                font.family: signatureFont.status === FontLoader.Ready ? signatureFont.font.family : "Segoe Script"
                font.pixelSize: 34
                Layout.alignment: Qt.AlignVCenter
            }
            Item { Layout.fillWidth: true }
        }

        Label {
            objectName: "titleLabel"
            text: titleText
            color: mainTextColor
            font.pixelSize: 20
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        Rectangle {
            objectName: "detailsCard"
            color: "#FFFFFF"
            border.color: "#D8E2E0"
            radius: 8
            Layout.fillWidth: true
            implicitHeight: details.implicitHeight + 24
            visible: originText !== "" || subjectText !== "" || certText !== "" || tokenText !== ""
                     || timeoutText !== "" || providerText !== ""

            ColumnLayout {
                id: details
                anchors.fill: parent
                anchors.margins: 12
                spacing: 4

                Label {
                    objectName: "originLabel"
                    text: originText
                    visible: text !== ""
                    color: mainTextColor
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "subjectLabel"
                    text: subjectText
                    visible: text !== ""
                    color: mainTextColor
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "providerLabel"
                    text: providerText
                    visible: text !== ""
                    color: secondaryTextColor
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "certLabel"
                    text: certText
                    visible: text !== ""
                    color: secondaryTextColor
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "tokenLabel"
                    text: tokenText
                    visible: text !== ""
                    color: secondaryTextColor
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "timeoutLabel"
                    text: timeoutText
                    visible: text !== ""
                    color: secondaryTextColor
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                }
            }
        }

        Label {
            objectName: "fewTriesLabel"
            visible: fewTriesLeft
            text: fewTriesText
            color: "#B42318"
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        TextField {
            id: pinField
            objectName: "pinField"
            visible: !verificationOnly
            placeholderText: canEntry ? "CAN" : "PIN"
            echoMode: canEntry ? TextInput.Normal : TextInput.Password
            inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
                              | Qt.ImhNoAutoUppercase | (canEntry ? 0 : Qt.ImhHiddenText)
            color: mainTextColor
            font.pixelSize: 18
            Layout.fillWidth: true
            // Screen readers get this field, like the labels, through an accessible object of
            // the program's own (named by the placeholder, its text masked): promptitemaccessible.h.
            Keys.onEnterPressed: window.submit()
            Keys.onReturnPressed: window.submit()
        }

        Label {
            objectName: "canHint"
            visible: canEntry && !verificationOnly
            text: "CAN – 6 skaitmenų kodas, atspausdintas kortelės priekyje."
            color: secondaryTextColor
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        Rectangle {
            objectName: "verificationDetails"
            visible: verificationOnly
            color: "#FFF7E6"
            border.color: "#F2C15F"
            radius: 8
            Layout.fillWidth: true
            implicitHeight: verificationColumn.implicitHeight + 24

            ColumnLayout {
                id: verificationColumn
                anchors.fill: parent
                anchors.margins: 12
                spacing: 8

                Label {
                    text: "Palikite šį langą atidarytą. Telefone turi būti rodomas tas pats kodas."
                    color: "#6B5A33"
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "verificationCode"
                    text: verificationCodeText
                    color: "#5F4716"
                    font.pixelSize: 36
                    font.weight: Font.Bold
                    font.letterSpacing: 4
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
                Label {
                    text: verificationHintText
                    color: "#6B5A33"
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
            }
        }

        CheckBox {
            id: highRisk
            objectName: "highRisk"
            visible: highRiskAllowed
            text: textOf("highRiskWarning") !== "" ? textOf("highRiskWarning")
                                                   : "DIDELĖ RIZIKA. PIN išsaugomas Jūsų kompiuteryje."
            Layout.fillWidth: true
            Keys.onEnterPressed: window.submit()
            Keys.onReturnPressed: window.submit()
            // The label comes from the request: shown as plain text, never as markup.
            contentItem: Text {
                objectName: "highRiskText"
                leftPadding: highRisk.indicator ? highRisk.indicator.width + highRisk.spacing : 0
                text: highRisk.text
                font: highRisk.font
                color: mainTextColor
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                verticalAlignment: Text.AlignVCenter
            }
        }

        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            Layout.topMargin: 4

            Item { Layout.fillWidth: true }
            Button {
                id: cancelButton
                objectName: "cancelButton"
                text: "Atšaukti"
                onClicked: window.cancelPrompt()
                Keys.onEnterPressed: window.pressByReturn(window.cancelPrompt)
                Keys.onReturnPressed: window.pressByReturn(window.cancelPrompt)
            }
            Button {
                objectName: "submitButton"
                text: actionText
                highlighted: true
                palette.button: "#0E4751"
                palette.buttonText: "#FFFFFF"
                enabled: verificationOnly || pinField.text.length > 0
                onClicked: window.submit()
                Keys.onEnterPressed: window.pressByReturn(window.submit)
                Keys.onReturnPressed: window.pressByReturn(window.submit)
            }
        }
    }

    Component.onCompleted: {
        x = Screen.virtualX + Math.max(0, (Screen.width - width) / 2)
        y = Screen.virtualY + Math.max(0, (Screen.height - height) / 2)
        raise()
        requestActivate()
        // The PIN field, or "Atšaukti" when only a code is shown (as in the native dialog).
        if (verificationOnly)
            cancelButton.forceActiveFocus()
        else
            pinField.forceActiveFocus()
    }
}
