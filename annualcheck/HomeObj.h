// HomeObj: the object the tool's local pages script as "obj_web_view". It holds the data of one
// annual inspection, sends the remote-operation commands, drives the key and container controls
// and names the page to show by emitting a status code. The server runs the inspection: each of
// its status codes names the next page.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>

#include "annualcheck/KeyControls.h"
#include "annualcheck/RemoteOp.h"
#include "tokenapi/keyaccess/HttpClient.h"

namespace vort::com {
class ControlHost;
}

class HomeObj : public QObject {
    Q_OBJECT
public:
    explicit HomeObj(QObject* parent = nullptr);
    ~HomeObj() override;

    // Posts queryAnnualVersion; a client version above 1000 shows the upgrade page (13).
    void CheckAnnualVersion();

    // For tests: the transport (its time-outs), the stored replies and the serial worked on.
    CHttpClient& http() { return http_; }
    const annualcheck::InspectionData& data() const { return data_; }
    const std::string& serial() const { return certSerial_; }

signals:
    void TestSignal(long code);
    void ErrorInfo(QString code, QString message);

public slots:
    int CheckedCard();
    int Yearlyinspection();
    int Submitapplication();
    int Payment();
    int Completepayment();
    int Startannualinspection();
    int DownLoadCert();
    int Exit();
    QString GetCerteffectiveDate();
    QString GetCertInfo();
    QString GetEnterpriseInfo();
    QString GetAppname();
    QString GetCorpName();
    QString GetCorpAddr();
    QString GetAgentName();
    QString GetUrlAddr();
    void QueryStatus();
    QString GetPrice();
    QString GetErrCode();
    QString GetErrMsg();
    QString GetStatusMsg();
    QString GetErrCertSn();

private:
    enum class Column { CheckedCard, ApplyCert, QueryStatus };
    // Handles a status code by the dispatch table; `again` is the reply read once more before a
    // box or the error path.
    void Dispatch(const std::string& codeText, Column column, const std::string& again);
    void ErrorPath();
    void Box(const char* utf8Text);
    std::string Post(const char* command, const std::string& body);

    CHttpClient http_;
    annualcheck::InspectionData data_;
    std::string certSerial_;
    std::string cspName_ = annualcheck::kDefaultCsp;
    bool noSerial_ = false;
    std::string containerName_, serverBase_;
    std::string upgradeUrl_;
    annualcheck::ControlHosts hosts_;
    vort::com::ControlHost* keyControl_ = nullptr;
    vort::com::ControlHost* containerControl_ = nullptr;
};
