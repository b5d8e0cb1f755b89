// A Session against a server the test speaks for: what one bad answer does to one call and to the
// session, answers to requests nobody waits for, and a broken chunk in the middle of a session.
// Every wait is bounded.
#include "opcua/session.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "fake_server.h"
#include "opcua/crypto/rsa.h"
#include "opcua/pki/certificate_store.h"
#include "opcua/services.h"
#include "opcua/url.h"
#include "runtime/runtime.h"

using namespace vellora;
using namespace vellora::opcua;
using namespace vellora::opcua::testing;

namespace {

using Values = UaResult<std::vector<DataValue>>;

ReadValueId server_state() {
  ReadValueId r;
  r.node_id = NodeId(2259);
  r.attribute_id = 13;
  return r;
}

ReadResponse state_response(std::int32_t value) {
  ReadResponse r;
  DataValue dv;
  dv.value = Variant(value);
  r.results.push_back(std::move(dv));
  return r;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = default_client_config();
    config.request_timeout = 3s;
    config.keep_alive_interval = 600s;  // no keep-alive read between the test's own
    config.retry_interval = 50ms;
    config.transport.max_message_size = 16384;
    endpoint = server.endpoint();
  }

  // Starts the session and plays the server's part until it is connected.
  std::shared_ptr<Session> connect() {
    auto s = std::make_shared<Session>(rt.executor(), config, url, endpoint, make_none_policy(),
                                       UserIdentity::anonymous());
    s->start();
    EXPECT_TRUE(server.accept_channel());
    EXPECT_TRUE(server.answer_session(endpoint));
    auto settled = wait(s->wait_until_settled());
    EXPECT_TRUE(settled && *settled);
    return s;
  }

  // Reads the next request, which must be a Req, and answers it in one chunk; its request id.
  template <class Req, class Resp>
  std::optional<std::uint32_t> answer(Resp response) {
    auto id = expect<Req>();
    if (!id) return std::nullopt;
    if (!server.send_chunk('F', *id, encoded_message(response))) return std::nullopt;
    return id;
  }
  // Reads the next request, which must be a Req; its request id.
  template <class Req>
  std::optional<std::uint32_t> expect() {
    auto c = server.read();
    if (!c || !c->is("MSG")) {
      ADD_FAILURE() << "no request came";
      return std::nullopt;
    }
    if (!c->decode_as<Req>()) {
      ADD_FAILURE() << "not a " << Req::kName;
      return std::nullopt;
    }
    return c->sequence.request_id;
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> aw) {
    return asio::co_spawn(rt.executor(), std::move(aw), asio::use_future);
  }
  template <class T>
  // The bounds only catch a hang: a wait ends once its state holds, and a loaded machine is slow.
  std::optional<T> wait(asio::awaitable<T> aw, std::chrono::milliseconds bound = 60s) {
    auto f = start(std::move(aw));
    if (f.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "did not finish in time";
      return std::nullopt;
    }
    return f.get();
  }
  std::future<std::optional<Values>> start_read(std::shared_ptr<Session> s) {
    // The list is built outside the coroutine: g++ 12 mishandles braced lists inside one.
    std::vector<ReadValueId> nodes{server_state()};
    return start([](std::shared_ptr<Session> s,
                    std::vector<ReadValueId> nodes) -> asio::awaitable<std::optional<Values>> {
      co_return co_await read(*s, std::move(nodes));
    }(s, std::move(nodes)));
  }
  std::optional<Values> finish(std::future<std::optional<Values>>& f) {
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not end";
      return std::nullopt;
    }
    return f.get();
  }
  void end(std::shared_ptr<Session> s) {
    s->abort();
    wait([](std::shared_ptr<Session> s) -> asio::awaitable<bool> {
      co_await s->wait_ended();
      co_return true;
    }(s));
  }

  // Waits until `s` settles: connected when `refusal` is Good, else ended for good by a check of
  // the server that failed with that status.
  void expect_settled(const std::shared_ptr<Session>& s, StatusCode refusal) {
    auto settled = wait(s->wait_until_settled());
    ASSERT_TRUE(settled);
    EXPECT_EQ(*settled, refusal == status::Good);
    if (refusal == status::Good) return;
    ASSERT_TRUE(s->last_error());
    EXPECT_EQ(s->last_error()->status, refusal) << s->last_error()->text();
    EXPECT_TRUE(s->refused_by_checks());
  }
  // An endpoint of the mode Sign under the transparent policy, with `certificate`, and the fake
  // server's chunks to match.
  void secure_endpoint(const std::vector<std::uint8_t>& certificate) {
    endpoint.security_mode = MessageSecurityMode::Sign;
    endpoint.security_policy_uri = String(std::string(kTransparentPolicyUri));
    endpoint.server_certificate = ByteString(certificate);
    server.policy_uri = std::string(kTransparentPolicyUri);
    server.mode = MessageSecurityMode::Sign;
  }
  // A server certificate with its key (small: only its parsing and its key matter here).
  static pki::OwnCertificate test_server_certificate(const std::string& name = "Test Server") {
    return pki::create_application_certificate({name, "urn:test:" + name}, "localhost", 1024)
        .value();
  }

  runtime::Runtime rt{2};
  FakeServer server;
  const OpcTcpUrl url = *parse_opc_tcp_url(server.url());
  ClientConfig config;
  EndpointDescription endpoint;
};

}  // namespace

TEST_F(SessionTest, AFailedAnswerFailsOnlyItsCall) {
  struct Case {
    const char* name;
    std::function<void(std::uint32_t request_id)> answer;
    std::string text;
  };
  const std::vector<std::uint8_t> part(8000, 0x5A);
  for (const Case& c : std::initializer_list<Case>{
           {"aborted by the server",
            [&](std::uint32_t id) {
              server.send_chunk('C', id, part);
              server.send_abort(id, status::BadEncodingLimitsExceeded, "Too many results");
            },
            "BadEncodingLimitsExceeded: Too many results"},
           {"larger than the client accepts",
            [&](std::uint32_t id) {
              for (char type : {'C', 'C', 'F'}) server.send_chunk(type, id, part);
            },
            "BadResponseTooLarge: The response exceeds the client's limit of 16384 bytes"},
           {"refused by a service fault",
            [&](std::uint32_t id) {
              ServiceFault fault;
              fault.response_header.service_result = status::BadTooManyOperations;
              server.send_chunk('F', id, encoded_message(fault));
            },
            "BadTooManyOperations"},
       }) {
    SCOPED_TRACE(c.name);
    server.next_sequence = 1;
    auto session = connect();
    auto call = start_read(session);
    auto id = expect<ReadRequest>();
    ASSERT_TRUE(id);
    c.answer(*id);
    auto failed = finish(call);
    ASSERT_TRUE(failed && !*failed);
    EXPECT_EQ(failed->error().text().substr(0, c.text.size()), c.text);
    // The session goes on: the next call is answered on the same connection.
    EXPECT_EQ(session->state(), SessionState::Connected);
    auto next = start_read(session);
    ASSERT_TRUE(answer<ReadRequest>(state_response(1)));
    auto ok = finish(next);
    ASSERT_TRUE(ok && *ok) << (ok ? ok->error().text() : "");
    EXPECT_EQ(*(**ok)[0].value->get_if<Int32>(), 1);
    end(session);
  }
}

TEST_F(SessionTest, AnswerToARequestNobodyWaitsForIsDropped) {
  auto session = connect();
  auto call = start_read(session);
  auto id = expect<ReadRequest>();
  ASSERT_TRUE(id);
  // Another request's answer first (one never sent, and one sent long ago), then the right one.
  ASSERT_TRUE(server.send_chunk('F', *id + 1000, encoded_message(state_response(2))));
  ASSERT_TRUE(server.send_chunk('F', 1, encoded_message(state_response(3))));
  ASSERT_TRUE(server.send_chunk('F', *id, encoded_message(state_response(4))));
  auto r = finish(call);
  ASSERT_TRUE(r && *r) << (r ? r->error().text() : "");
  EXPECT_EQ(*(**r)[0].value->get_if<Int32>(), 4);
  EXPECT_EQ(session->state(), SessionState::Connected);
  end(session);
}

TEST_F(SessionTest, BrokenChunkEndsTheWaitingCallAndTheSessionReconnects) {
  auto session = connect();
  auto call = start_read(session);
  auto id = expect<ReadRequest>();
  ASSERT_TRUE(id);
  ++server.next_sequence;  // a chunk lost on the way: the channel cannot be trusted any more
  ASSERT_TRUE(server.send_chunk('F', *id, encoded_message(state_response(5))));
  auto r = finish(call);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().status, status::BadSequenceNumberInvalid) << r->error().text();
  // A new channel, and the same session activated on it.
  server.next_sequence = 1;
  ASSERT_TRUE(server.accept_channel());
  ASSERT_TRUE(answer<ActivateSessionRequest>(ActivateSessionResponse{}));
  // Calls made before the session is up again fail at once; once it is, a call goes out.
  auto up = wait(session->wait_transport(true), 60s);
  ASSERT_TRUE(up && *up);
  auto next = start_read(session);
  ASSERT_TRUE(answer<ReadRequest>(state_response(6)));
  auto again = finish(next);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(*(**again)[0].value->get_if<Int32>(), 6);
  EXPECT_EQ(session->state(), SessionState::Connected);
  end(session);
}

TEST_F(SessionTest, DisconnectClosesSessionAndChannelWhileAbortJustCloses) {
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "disconnect" : "abort");
    server.next_sequence = 1;
    auto session = connect();
    auto ended = start([](std::shared_ptr<Session> s, bool graceful) -> asio::awaitable<bool> {
      if (graceful) {
        co_await s->disconnect();
      } else {
        s->abort();
        co_await s->wait_ended();
      }
      co_return true;
    }(session, graceful));
    if (graceful) {
      auto id = expect<CloseSessionRequest>();
      ASSERT_TRUE(id);
      // The loop waits for the answer before it closes the channel.
      EXPECT_NE(ended.wait_for(100ms), std::future_status::ready);
      ASSERT_TRUE(server.send_chunk('F', *id, encoded_message(CloseSessionResponse{})));
      auto clo = server.read();
      ASSERT_TRUE(clo && clo->is("CLO"));
      EXPECT_TRUE(clo->decode_as<CloseSecureChannelRequest>());
    }
    // Then the connection ends, with nothing more sent.
    EXPECT_FALSE(server.read(2s));
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(session->state(), SessionState::NotConnected);
  }
}

// A refusal that no other attempt can change ends the loop after the one attempt, with the
// server's status as the reason; the server's other failures are tried again.
TEST_F(SessionTest, RefusalsThatCannotChangeEndTheLoopAtOnce) {
  enum class Step { OpenChannel, CreateSession, ActivateSession };
  struct Case {
    Step step;
    StatusCode status;
    bool retried;
    bool close_answered = true;  // the server answers the CloseSession of a refused login
  };
  const Case cases[] = {
      {Step::OpenChannel, status::BadCertificateUntrusted, false},
      {Step::OpenChannel, status::BadSecurityChecksFailed, false},
      {Step::OpenChannel, status::BadSecurityPolicyRejected, false},
      {Step::CreateSession, status::BadCertificateUriInvalid, false},
      {Step::ActivateSession, status::BadUserAccessDenied, false},
      {Step::ActivateSession, status::BadIdentityTokenRejected, false},
      {Step::ActivateSession, status::BadUserAccessDenied, false, false},
      {Step::OpenChannel, status::BadTcpServerTooBusy, true},
      {Step::CreateSession, status::BadTooManySessions, true},
  };
  config.session_retry_limit = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << status_text(c.status) << (c.close_answered ? "" : ", CloseSession unanswered"));
    server.next_sequence = 1;
    auto s = std::make_shared<Session>(rt.executor(), config, url, endpoint, make_none_policy(),
                                       UserIdentity::anonymous());
    s->start();
    ServiceFault fault;
    fault.response_header.service_result = c.status;
    if (c.step == Step::OpenChannel) {
      ASSERT_TRUE(server.accept());
      ASSERT_TRUE(server.handshake());
      ASSERT_TRUE(server.read());
      ASSERT_TRUE(server.send_error(c.status, "refused"));
    } else {
      ASSERT_TRUE(server.accept_channel());
      if (c.step == Step::ActivateSession) {
        CreateSessionResponse created;
        created.session_id = NodeId(1, 100u);
        created.authentication_token = NodeId(1, "token");
        created.server_endpoints = {endpoint};
        ASSERT_TRUE(answer<CreateSessionRequest>(created));
        ASSERT_TRUE(answer<ActivateSessionRequest>(fault));
        // The session created for the refused login is closed, and then the channel, rather than
        // left on the server until its time-out.
        auto close = expect<CloseSessionRequest>();
        ASSERT_TRUE(close);
        if (c.close_answered)
          ASSERT_TRUE(server.send_chunk('F', *close, encoded_message(CloseSessionResponse{})));
        auto clo = server.read();
        ASSERT_TRUE(clo && clo->is("CLO"));
      } else {
        ASSERT_TRUE(answer<CreateSessionRequest>(fault));
      }
    }
    if (c.retried) {
      EXPECT_TRUE(server.accept(2s)) << "no further attempt";
    } else {
      auto settled = wait(s->wait_until_settled());
      EXPECT_TRUE(settled && !*settled);
      EXPECT_FALSE(server.accept(300ms)) << "tried again";
      ASSERT_TRUE(s->last_error());
      EXPECT_EQ(s->last_error()->status, c.status);
      EXPECT_TRUE(s->last_error()->from_server);
    }
    end(s);
    server.close_connection();
  }
}

// On a secured channel the server's session nonces bind the client's signature and an encrypted
// password: one shorter than 32 bytes, in either answer, ends the session for good.
TEST_F(SessionTest, ShortSessionNoncesOnASecuredChannelEndTheSession) {
  // ActivateSession signs the server's certificate, so it must parse; nothing else looks at it.
  const auto certificate = test_server_certificate().certificate.der();
  secure_endpoint(certificate);
  const auto nonce = [](std::size_t length) {
    return ByteString(std::vector<std::uint8_t>(length, 7));
  };
  for (const bool in_create : {true, false}) {
    for (const std::size_t length : {0u, 16u, 31u, 32u}) {
      SCOPED_TRACE(::testing::Message() << (in_create ? "CreateSession" : "ActivateSession")
                                        << " answer, nonce of " << length << " bytes");
      const bool accepted = length >= 32;
      server.next_sequence = 1;
      auto s = std::make_shared<Session>(rt.executor(), config, url, endpoint,
                                         make_transparent_policy(), UserIdentity::anonymous());
      s->start();
      ASSERT_TRUE(server.accept_channel());
      CreateSessionResponse created;
      created.session_id = NodeId(1, 100u);
      created.authentication_token = NodeId(1, "token");
      created.server_nonce = nonce(in_create ? length : 32);
      created.server_certificate = ByteString(certificate);
      created.server_signature.algorithm = String(std::string(kTransparentSignatureUri));
      created.server_signature.signature = ByteString(std::vector<std::uint8_t>{1});
      created.server_endpoints = {endpoint};
      ASSERT_TRUE(answer<CreateSessionRequest>(created));
      if (!in_create || accepted) {
        ActivateSessionResponse activated;
        activated.server_nonce = nonce(in_create ? 32 : length);
        ASSERT_TRUE(answer<ActivateSessionRequest>(activated));
      }
      expect_settled(s, accepted ? status::Good : status::BadNonceInvalid);
      if (!accepted) EXPECT_FALSE(server.accept(300ms)) << "tried again";
      end(s);
      server.close_connection();
    }
  }
}

// On a secured channel the CreateSession answer must come from the endpoint's own server: it
// carries the endpoint's certificate and a signature of that certificate's key over the client's
// certificate and nonce. Any other answer ends the session for good.
TEST_F(SessionTest, CreateSessionAnswerMustProveTheEndpointsServer) {
  const auto own = test_server_certificate();
  const auto other = test_server_certificate("Other Server");
  secure_endpoint(own.certificate.der());
  enum class Signed { ClientCertificateAndNonce, ServerNonce };
  struct Case {
    const char* what;
    const pki::OwnCertificate& certificate;  // the one the answer carries
    const pki::OwnCertificate& signer;
    Signed data;
    StatusCode refusal;  // Good: accepted
  };
  const Case cases[] = {
      {"the endpoint's certificate and key", own, own, Signed::ClientCertificateAndNonce,
       status::Good},
      {"another certificate than the endpoint's", other, own, Signed::ClientCertificateAndNonce,
       status::BadCertificateInvalid},
      {"signed with another key", own, other, Signed::ClientCertificateAndNonce,
       status::BadApplicationSignatureInvalid},
      {"signed over other data", own, own, Signed::ServerNonce,
       status::BadApplicationSignatureInvalid},
  };
  const std::vector<std::uint8_t> server_nonce(32, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool accepted = c.refusal == status::Good;
    server.next_sequence = 1;
    auto s = std::make_shared<Session>(
        rt.executor(), config, url, endpoint,
        make_transparent_policy(own.certificate.public_key().value()), UserIdentity::anonymous());
    s->start();
    ASSERT_TRUE(server.accept_channel());
    auto chunk = server.read();
    ASSERT_TRUE(chunk);
    auto request = chunk->decode_as<CreateSessionRequest>();
    ASSERT_TRUE(request);
    std::vector<std::uint8_t> data = server_nonce;
    if (c.data == Signed::ClientCertificateAndNonce) {
      data = request->client_certificate.bytes();
      const auto& nonce = request->client_nonce.bytes();
      data.insert(data.end(), nonce.begin(), nonce.end());
    }
    CreateSessionResponse created;
    created.session_id = NodeId(1, 100u);
    created.authentication_token = NodeId(1, "token");
    created.server_nonce = ByteString(server_nonce);
    created.server_certificate = ByteString(c.certificate.certificate.der());
    created.server_signature.algorithm = String(std::string(kTransparentSignatureUri));
    created.server_signature.signature = ByteString(
        crypto::rsa_sign(c.signer.key, crypto::RsaSignature::pkcs1_v15_sha256, data).value());
    created.server_endpoints = {endpoint};
    ASSERT_TRUE(server.send_chunk('F', chunk->sequence.request_id, encoded_message(created)));
    if (accepted) {
      ActivateSessionResponse activated;
      activated.server_nonce = ByteString(server_nonce);
      ASSERT_TRUE(answer<ActivateSessionRequest>(activated));
    }
    expect_settled(s, c.refusal);
    end(s);
    server.close_connection();
  }
}

TEST(RetryPause, DoublesFromTheIntervalUpToTheLongest) {
  struct Case {
    std::chrono::milliseconds interval, longest;
    std::uint32_t failures;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {1000ms, 10000ms, 1, 1000ms},    {1000ms, 10000ms, 2, 2000ms},
      {1000ms, 10000ms, 4, 8000ms},    {1000ms, 10000ms, 5, 10000ms},
      {1000ms, 10000ms, 10, 10000ms},  {1000ms, 10000ms, 0xFFFFFFFF, 10000ms},
      {3000ms, 1000ms, 3, 3000ms},  // a longest below the interval keeps the interval
      {0ms, 10000ms, 0xFFFFFFFF, 0ms},
  };
  for (const auto& c : cases) {
    ClientConfig config = default_client_config();
    config.retry_interval = c.interval;
    config.max_retry_interval = c.longest;
    EXPECT_EQ(retry_pause(config, c.failures), c.pause)
        << c.interval.count() << " " << c.longest.count() << " " << c.failures;
  }
  // The largest retry limit outlasts a server restart of a minute with the defaults.
  ClientConfig defaults = default_client_config();
  runtime::Clock::duration total{};
  for (std::uint32_t f = 1; f <= 10; ++f) total += retry_pause(defaults, f);
  EXPECT_GE(total, 60s);
}
