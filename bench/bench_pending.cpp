// CPU used by the proxy while an exchange waits for the API server's reply.
// The proxy must idle in its event loop there: a wait that polls would show
// up here as CPU time close to the wall time.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include "common/Base64.h"
#include "common/Md5.h"
#include "proxy/engine/ProxyEngine.h"

namespace {

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void RunEventLoopFor(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

// One exchange forwarded to an API server that accepts and never answers.
void BM_PendingUpstreamReply(benchmark::State& state) {
  QTemporaryDir folder;
  QTcpServer silentApi;
  silentApi.listen(QHostAddress::LocalHost, 0);
  QTcpSocket* accepted = nullptr;
  QObject::connect(&silentApi, &QTcpServer::newConnection,
                   [&] { accepted = silentApi.nextPendingConnection(); });

  pellix::proxy::EngineConfig config;
  config.IdPassDigest = pellix::Md5Hex(pellix::Base64Text("user:pass").c_str());
  config.api = pellix::ApiOrigin{false, "127.0.0.1", silentApi.serverPort()};
  config.sendLogPath = folder.filePath("log.txt").toStdString();
  pellix::proxy::ProxyEngine engine(config);
  if (const pellix::Status listening = engine.Listen(QHostAddress::LocalHost, 0); !listening) {
    state.SkipWithError(listening.error().c_str());
    return;
  }

  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, engine.ServerPort());
  const QByteArray body = "status=waiting";
  client.write(
      "POST /1/statuses/update.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Basic " +
      QByteArray::fromStdString(pellix::Base64Text("user:pass")) +
      "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
  for (int i = 0; i < 100 && !(accepted && accepted->bytesAvailable() > 0); ++i) {
    RunEventLoopFor(10);
  }
  if (!accepted) {
    state.SkipWithError("the request never reached the API server");
    return;
  }

  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double cpuStart = ProcessCpuSeconds();
    RunEventLoopFor(200);
    cpu += ProcessCpuSeconds() - cpuStart;
    wall += 0.2;
  }
  state.counters["cpu_per_wall"] = cpu / wall;
}
BENCHMARK(BM_PendingUpstreamReply)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
