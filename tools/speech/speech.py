#!/usr/bin/python3
"""Speech from the synthesizers Debian ships, and sentences to speak.

Engines and voices:
  espeak-ng  every language voice of `espeak-ng --voices`, alone or with
             every variant of `espeak-ng --voices=variant` ("en-us",
             "en-us+klatt3", "de+f2", ...)
  flite      every built-in voice of `flite -lv` (awb_time is a
             limited-domain voice: it only says times, see time_sentences)
  festival   every installed voice of `(voice.list)`: apt-get install
             festival festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts
             festvox-ca-ona-hts festvox-czech-dita festvox-czech-krb
             festvox-czech-machac festvox-czech-ph festvox-hi-nsk
             festvox-mr-nsk festvox-te-nsk festvox-italp16k festvox-itapc16k
             festvox-ru festvox-suopuhe-lj festvox-suopuhe-mv
             (the 8 kHz twins festvox-kallpc8k and festvox-kdlpc8k conflict
             with the 16 kHz packages and hold the same speakers)

  voices()                      -> [(engine, voice), ...] available here
  synthesize(engine, voice, text, speed=1.0, pitch=None)
                                -> float32 array, 16 kHz mono, [-1, 1]
  synthesize_many(engine, voice, texts, speed=1.0, pitch=None)
                                -> one array per text (one festival
                                   process for all of them)
  voice_language(engine, voice) -> language code of a voice ("en", "cs")
  voice_split(engine, voice)    -> "train" or "validation"
  sentences(split, language="en", source=None) -> [text, ...]

Splits. Every sentence belongs to exactly one split, fixed by a hash of its
text (see split_of): "benchmark" (about 10 %: reserved for the echo and
barge-in benchmarks), "validation" (about 10 %: reserved for the validation
set of the echo-suppression mask) and "train" (the rest: only the mask's
training data may speak them). Training never speaks a "benchmark" or
"validation" sentence, and benchmarks never speak a "train" or "validation"
one. Voices are split too: the voices of VALIDATION_VOICES (and the espeak-ng
languages and variants listed there) are reserved for the validation set and
never used for training; every other voice may be used by training and by
the benchmarks alike (the benchmarks' own choice of voices is theirs).

Sentence sources (`source`): "dialogue" (composed here: things a user says
to a voice assistant, in English), "grammar" (English sentences composed
from the phrase lists below, a few thousand), "license" (sentences of the
texts in /usr/share/common-licenses, English), "phrases" (composed
sentences in other languages: de fr es it pt nl pl cs fi ru ca sv tr hi mr
te zh), "time" (what awb_time can say). Other espeak-ng languages have no
texts of their own: they speak the English or another Latin-script
language's sentences with their own rules.

Command line:
  speech.py list                                   the (engine, voice) pairs
  speech.py say ENGINE VOICE TEXT OUT.wav          one sentence to a WAV file
  speech.py sentences SPLIT [LANGUAGE [SOURCE]]    the texts of a split

Needs numpy and scipy (python3-numpy, python3-scipy) and the engines above.
"""

import functools
import hashlib
import itertools
import os
import re
import subprocess
import sys
import tempfile

import numpy as np
import scipy.io.wavfile
import scipy.signal

RATE = 16000
ENGINES = ("espeak-ng", "flite", "festival")

# --- voices ---

# Voices reserved for the validation set of the echo-suppression mask:
# training never uses them.
VALIDATION_VOICES = {
    ("flite", "rms"),
    ("festival", "ked_diphone"),
    ("festival", "czech_machac"),
    ("festival", "suo_fi_lj_diphone"),
    ("festival", "pc_diphone"),
}
# espeak-ng: every voice of these languages, and every language spoken with
# these variants, is reserved for validation.
VALIDATION_ESPEAK_LANGUAGES = {"en-gb-x-rp", "en-us-nyc", "nl", "sv", "ro", "hu", "el", "vi"}
VALIDATION_ESPEAK_VARIANTS = {"f3", "m4", "klatt4", "Andrea", "Mike", "edward2", "Storm",
                              "belinda", "robosoft3", "steph2", "iven3"}

# Text encoding festival's voices read their text in.
FESTIVAL_ENCODING = {"czech": "iso-8859-2", "finnish": "iso-8859-1", "catalan": "iso-8859-1"}
FESTIVAL_LANGUAGE = {"english": "en", "us": "en", "czech": "cs", "finnish": "fi", "catalan": "ca",
                     "italian": "it", "russian": "ru", "hindi": "hi", "marathi": "mr",
                     "telugu": "te"}


def _run(args, stdin=None):
    return subprocess.run(args, input=stdin, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout


@functools.lru_cache(maxsize=None)
def espeak_languages():
    """Language voices of espeak-ng (the -v names), in its order."""
    try:
        text = _run(["espeak-ng", "--voices"]).decode("utf-8", "replace")
    except (OSError, subprocess.CalledProcessError):
        return ()
    names = []
    for line in text.splitlines()[1:]:
        parts = line.split()
        if len(parts) >= 4 and parts[1] not in names:
            names.append(parts[1])
    return tuple(names)


@functools.lru_cache(maxsize=None)
def espeak_variants():
    """Voice variants of espeak-ng (the names after "+")."""
    try:
        text = _run(["espeak-ng", "--voices=variant"]).decode("utf-8", "replace")
    except (OSError, subprocess.CalledProcessError):
        return ()
    names = []
    for line in text.splitlines()[1:]:
        parts = line.split()
        if parts and parts[-1].startswith("!v/"):
            names.append(parts[-1][3:])
    return tuple(names)


@functools.lru_cache(maxsize=None)
def flite_voices():
    try:
        text = _run(["flite", "-lv"]).decode("utf-8", "replace")
    except (OSError, subprocess.CalledProcessError):
        return ()
    return tuple(text.split(":", 1)[1].split()) if ":" in text else ()


def _festival_dirs():
    """voice name -> language folder, from festival's voice folders."""
    found = {}
    base = "/usr/share/festival/voices"
    if os.path.isdir(base):
        for lang in sorted(os.listdir(base)):
            for v in sorted(os.listdir(os.path.join(base, lang))):
                if os.path.isdir(os.path.join(base, lang, v)):
                    found[v] = lang
    return found


@functools.lru_cache(maxsize=None)
def festival_voices():
    try:
        text = _run(["festival", "--pipe"], b"(print (voice.list))\n").decode("utf-8", "replace")
    except (OSError, subprocess.CalledProcessError):
        return ()
    m = re.search(r"\(([^()]*)\)", text)
    return tuple(sorted(m.group(1).split())) if m else ()


def voices(engines=ENGINES, variants=True):
    """Every available (engine, voice) pair. espeak-ng gives each language
    alone and, with variants, with each variant ("lang+variant")."""
    out = []
    if "espeak-ng" in engines:
        for lang in espeak_languages():
            out.append(("espeak-ng", lang))
            if variants:
                out.extend(("espeak-ng", lang + "+" + v) for v in espeak_variants())
    if "flite" in engines:
        out.extend(("flite", v) for v in flite_voices())
    if "festival" in engines:
        out.extend(("festival", v) for v in festival_voices())
    return out


def voice_language(engine, voice):
    """The language a voice speaks best ("en", "cs", ...; espeak-ng: its
    language code without region)."""
    if engine == "espeak-ng":
        lang = voice.split("+")[0].lower()
        if lang.startswith("cmn") or lang.startswith("yue") or lang == "hak":
            return "zh"
        return lang.split("-")[0]
    if engine == "flite":
        return "en"
    return FESTIVAL_LANGUAGE.get(_festival_dirs().get(voice, "english"), "en")


def voice_split(engine, voice):
    """"validation" for the voices reserved for the validation set, else "train"."""
    if (engine, voice) in VALIDATION_VOICES:
        return "validation"
    if engine == "espeak-ng":
        lang, _, variant = voice.partition("+")
        if lang in VALIDATION_ESPEAK_LANGUAGES or variant in VALIDATION_ESPEAK_VARIANTS:
            return "validation"
    return "train"


# --- synthesis ---

def _to_float(path):
    sr, x = scipy.io.wavfile.read(path)
    scale = 32768.0 if x.dtype == np.int16 else 2147483648.0 if x.dtype == np.int32 else 1.0
    x = x.astype(np.float64) / scale
    if x.ndim > 1:
        x = x.mean(axis=1)
    if sr != RATE:
        g = np.gcd(RATE, sr)
        x = scipy.signal.resample_poly(x, RATE // g, sr // g)
    return np.clip(x, -1.0, 1.0).astype(np.float32)


def _scheme_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def synthesize_many(engine, voice, texts, speed=1.0, pitch=None):
    """One 16 kHz float32 array per text. speed > 1 speaks faster (espeak-ng,
    flite, festival); pitch is espeak-ng's 0-99 or flite's mean F0 in Hz
    (festival ignores it)."""
    texts = list(texts)
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        if engine == "festival":
            folder = _festival_dirs().get(voice, "english")
            enc = FESTIVAL_ENCODING.get(folder, "utf-8")
            lines = ["(voice_%s)" % voice,
                     "(Parameter.set 'Duration_Stretch %.4f)" % (1.0 / speed)]
            for i, t in enumerate(texts):
                lines.append("(utt.save.wave (utt.synth (Utterance Text %s)) \"%s/%d.wav\" 'riff)" %
                             (_scheme_string(t), tmp, i))
            script = os.path.join(tmp, "say.scm")
            with open(script, "wb") as f:
                f.write(("\n".join(lines) + "\n").encode(enc, "replace"))
            subprocess.run(["festival", "-b", script], check=False, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            for i in range(len(texts)):
                p = os.path.join(tmp, "%d.wav" % i)
                out.append(_to_float(p) if os.path.exists(p) else np.zeros(0, np.float32))
            return out
        for i, t in enumerate(texts):
            p = os.path.join(tmp, "%d.wav" % i)
            if engine == "espeak-ng":
                args = ["espeak-ng", "-v", voice, "-s", str(int(round(175 * speed))), "-w", p]
                if pitch is not None:
                    args += ["-p", str(int(pitch))]
                args.append(t)
            elif engine == "flite":
                args = ["flite", "-voice", voice, "--setf", "duration_stretch=%.4f" % (1.0 / speed)]
                if pitch is not None:
                    args += ["--setf", "int_f0_target_mean=%.1f" % pitch]
                args += ["-t", t, "-o", p]
            else:
                raise ValueError("unknown engine " + engine)
            subprocess.run(args, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            out.append(_to_float(p) if os.path.exists(p) else np.zeros(0, np.float32))
    return out


def synthesize(engine, voice, text, speed=1.0, pitch=None):
    """One sentence: a 16 kHz mono float32 array in [-1, 1] (empty when the
    engine produced nothing)."""
    return synthesize_many(engine, voice, [text], speed, pitch)[0]


# --- sentences ---

def split_of(text):
    """"benchmark", "validation" or "train", fixed by the text's hash."""
    key = " ".join(re.findall(r"\w+", text.lower()))
    h = int(hashlib.md5(key.encode("utf-8")).hexdigest()[:8], 16) % 20
    return "benchmark" if h < 2 else "validation" if h < 4 else "train"


DIALOGUE = """\
Wait, stop, I have a question about that.
Sorry, can you say that again a little slower?
No, that is not what I asked for.
Hold on, let me check my calendar first.
Could you tell me what the weather will be like tomorrow?
Actually, I would rather go on Friday afternoon.
What time does the pharmacy on Main Street close tonight?
Please remind me to call my sister at six.
Can you play something quieter, maybe some jazz?
How long will it take to drive to the airport right now?
That sounds good, book a table for four people.
I think you misunderstood me, I said next week.
Turn off the lights in the living room please.
What is the difference between these two plans?
Excuse me, could you repeat the last part?
I need to change my flight to the morning one.
Yes, that one, the blue one on the left.
How much does the monthly subscription cost?
Let me stop you there for a second.
Send a message to David saying I will be late.
Is there a bus that goes directly to the hospital?
Okay, and what happens if I cancel it later?
Set a timer for twenty minutes.
Can you explain that in simpler words?
I am looking for a good Italian restaurant nearby.
No no, I meant the other address.
What was the score of the game last night?
Please add milk, eggs and bread to my shopping list.
Tell me a little more about the second option.
Could you speak up a bit, I can hardly hear you.
Hang on, somebody is at the door.
Which of them has the better battery life?
I already paid that bill last Monday.
Start the navigation to my office.
Is it going to rain during the weekend?
How do I reset my password?
I would like to speak to a real person please.
Skip this song, I do not like it.
What is on my schedule for Thursday morning?
Can you translate this sentence into Spanish?
Stop, that is enough for now, thank you.
I have been waiting for almost an hour.
Move my dentist appointment to next Tuesday.
Where is the nearest gas station?
What did you just say about the delivery?
Could you check whether the package has arrived?
Let us start again from the beginning.
My order number is four five seven two nine.
Why is the train delayed again today?
I do not need that, cancel the reminder.
Read me the first new email please.
Please call the number on the screen.
How many days are left until the holiday?
Increase the temperature in the bedroom by two degrees.
What is the capital of Australia?
Give me directions to the closest train station.
Can I pay with my credit card instead?
I want to change the language to German.
Is the museum open on Sunday evenings?
Remind me tomorrow morning to water the plants.
That is wrong, the meeting is at three, not at two.
Could you find me a recipe for vegetable soup?
What does this word mean?
Let me think about it for a moment.
Please lower the volume a little.
Show me the photos from last summer.
Who won the election in that state?
How far is it from here to the beach?
Book me a taxi for seven thirty.
I changed my mind, let us do the other one.
Can you compare the prices of both hotels?
My phone keeps losing the connection.
What is the best way to get downtown from here?
Tell me the news headlines for today.
I need a quiet place where I can work for an hour.
Make a note that the rent is due on the first.
Where did I park the car?
Can you wake me up at six fifteen?
Is this store still open or has it closed?
Forget it, I will do it myself.
Give me a short summary of the article.
How do you spell that name?
Let me finish my sentence first.
Please pause the video for a moment.
What should I cook for dinner tonight?
Is there any parking near the concert hall?
Find the cheapest flight to London in March.
I would like to return this jacket.
Call my mother on her mobile phone.
How old is the oldest tree in the world?
Could you list the ingredients once more?
Switch the television to channel five.
That was not very helpful, try again.
Can you tell me a joke?
Where can I buy tickets for the match?
Please turn on the heating in the kitchen.
When does the next flight to Chicago leave?
Listen, I really need your help with this.
Which road has less traffic at this hour?
Sorry to interrupt, but what about the price?
""".splitlines()

# Phrase lists of the English grammar sentences.
_G = {
    "open": ["could you", "can you", "would you", "please", "I need you to", "I want you to",
             "will you", "I would like you to"],
    "act": ["book", "find", "check", "cancel", "move", "show me", "read", "send", "open", "close",
            "start", "stop", "play", "order", "call", "text", "remember", "look up", "compare",
            "print", "share", "delete", "save", "record"],
    "obj": ["the report", "my appointment", "a table for two", "the train times", "the last message",
            "the weather forecast", "my shopping list", "the front door", "the meeting notes",
            "a cheap hotel", "the football results", "the new album", "the parking ticket",
            "my bank balance", "the flight details", "the recipe", "the invoice", "the photos",
            "a taxi", "the doctor's office", "the bus schedule", "my emails", "the garage",
            "the evening news", "the map of the city", "the phone number of the bakery"],
    "when": ["tomorrow morning", "tonight", "next Friday", "in ten minutes", "after lunch",
             "before nine", "on the weekend", "right now", "later today", "at half past four",
             "next month", "on Tuesday evening", "in an hour", "by the end of the day"],
    "subj": ["my brother", "the manager", "our neighbour", "the teacher", "my wife", "my husband",
             "the driver", "our team", "the children", "the doctor", "my friend Anna",
             "the new colleague", "the landlord", "my grandfather"],
    "verb": ["wants to know", "asked me", "told me", "does not understand", "forgot",
             "is worried about", "would like to hear", "just called about", "keeps asking about",
             "never mentioned"],
    "topic": ["the price of the tickets", "where we are meeting", "why the store is closed",
              "when the package will arrive", "how to get to the station", "the broken heater",
              "what time the show starts", "the plan for the holidays", "the noise upstairs",
              "the results of the test", "the size of the room", "the missing keys"],
    "q": ["what time is", "where is", "how much is", "how far is", "who is responsible for",
          "when is", "how long is", "is there"],
    "qobj": ["the next train to the city", "the closest pharmacy", "a ticket to the museum",
             "the way to the airport", "the repair of my car", "the concert on Saturday",
             "the wait at the post office", "a good place for breakfast", "the lecture tomorrow",
             "the swimming pool", "the market in the old town", "dinner at the hotel"],
    "tail": ["", " please", " thanks", " if you can", " for me", " as soon as possible",
             " and let me know", " one more time"],
}


def _grammar():
    g = _G
    out = []
    for o, a, ob, w, t in itertools.product(g["open"], g["act"], g["obj"], g["when"], g["tail"]):
        out.append("%s %s %s %s%s." % (o, a, ob, w, t))
    for s, v, tp, w in itertools.product(g["subj"], g["verb"], g["topic"], g["when"][:6]):
        out.append("%s %s %s %s." % (s, v, tp, w))
    for q, qo, t in itertools.product(g["q"], g["qobj"], g["tail"][:4]):
        out.append("%s %s%s?" % (q, qo, t))
    # A fixed, well mixed subset: every 97th of a fixed permutation.
    rng = np.random.default_rng(20240611)
    order = rng.permutation(len(out))
    picked = [out[i] for i in order[::97]]
    return [p[0].upper() + p[1:] for p in picked]


def _license_sentences():
    base = "/usr/share/common-licenses"
    out = []
    if not os.path.isdir(base):
        return out
    for name in sorted(os.listdir(base)):
        path = os.path.join(base, name)
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        text = re.sub(r"https?://\S+|<[^>]*>|\S+@\S+", " ", text)
        text = re.sub(r"\s+", " ", text)
        for s in re.split(r"(?<=[.;:!?])\s+", text):
            s = re.sub(r"^\(?[0-9a-zA-Z]{1,3}[.)]\s*", "", s.strip())
            words = s.split()
            if not 5 <= len(words) <= 28:
                continue
            if not re.fullmatch(r"[A-Za-z0-9 ,.;:'\"()?!-]+", s) or \
                    re.search(r"\b[A-Z]{2,}\b\W+\b[A-Z]{2,}\b", s):
                continue  # headings and capitalised disclaimers
            out.append(s)
    seen = set()
    return [s for s in out if not (s in seen or seen.add(s))]


PHRASES = {
    "de": """Guten Morgen, wie geht es dir heute?
Kannst du mir bitte sagen, wie spät es ist?
Morgen fahren wir mit dem Zug nach Hamburg.
Ich habe meinen Schlüssel im Büro vergessen.
Das Wetter ist heute kalt und windig.
Wir treffen uns um acht Uhr am Bahnhof.
Bitte ruf mich später noch einmal an.
Der Film hat mir überhaupt nicht gefallen.
Wo ist die nächste Apotheke?
Meine Schwester wohnt seit zwei Jahren in Berlin.
Kannst du das Fenster bitte zumachen?
Am Wochenende gehen wir im Wald spazieren.
Ich hätte gern einen Kaffee mit Milch.
Die Besprechung wurde auf Donnerstag verschoben.
Warum ist der Laden heute geschlossen?
Das Essen war sehr lecker, vielen Dank.
Ich verstehe die Frage leider nicht.
Der Bus kommt heute zehn Minuten später.
Wir brauchen noch Brot, Käse und Äpfel.
Hast du die Nachricht von gestern gelesen?
Es regnet schon den ganzen Tag.
Die Kinder spielen draußen im Garten.""",
    "fr": """Bonjour, comment allez-vous aujourd'hui?
Pouvez-vous répéter la question, s'il vous plaît?
Nous allons au marché demain matin.
Il fait beau mais il va pleuvoir ce soir.
Je voudrais un café et un croissant.
Le train pour Lyon part à neuf heures.
Mon frère habite à Marseille depuis longtemps.
Où se trouve la gare la plus proche?
J'ai oublié mon parapluie chez toi.
La réunion est reportée à jeudi prochain.
Est-ce que le musée est ouvert le dimanche?
Les enfants jouent dans le jardin.
Je ne comprends pas ce que tu dis.
Il faut acheter du pain et du fromage.
Nous avons passé de bonnes vacances à la mer.
Peux-tu fermer la fenêtre, s'il te plaît?
Le restaurant était complet hier soir.
Appelle-moi quand tu arrives à la maison.
Le film commence dans dix minutes.
Quelle heure est-il maintenant?""",
    "es": """Buenos días, ¿cómo estás hoy?
Mañana vamos a la playa con nuestros amigos.
Por favor, habla más despacio.
No entiendo lo que dices.
El tren sale a las ocho y media.
Mi hermana vive en Barcelona desde hace años.
¿Dónde está la farmacia más cercana?
Hace mucho calor en la ciudad este verano.
Quisiera un vaso de agua, por favor.
La reunión se cambió al jueves por la tarde.
¿Puedes cerrar la puerta, por favor?
Los niños están jugando en el parque.
Olvidé mis llaves en la oficina.
Necesitamos comprar pan, leche y huevos.
¿A qué hora abre el museo los domingos?
La comida estaba deliciosa, muchas gracias.
Llámame cuando llegues a casa.
El autobús viene con diez minutos de retraso.
Hoy ha llovido durante todo el día.
¿Qué película quieres ver esta noche?""",
    "it": """Buongiorno, come stai oggi?
Domani andiamo al mare con gli amici.
Vorrei un bicchiere d'acqua, per favore.
Il treno per Roma parte alle nove.
Mia sorella abita a Milano da tre anni.
Dov'è la farmacia più vicina?
Oggi il cielo è sereno ma stasera piove.
Puoi chiudere la finestra, per favore?
I bambini giocano nel giardino.
Ho dimenticato le chiavi in ufficio.
La riunione è stata spostata a giovedì.
Dobbiamo comprare pane, latte e frutta.
A che ora apre il museo la domenica?
La cena era buonissima, grazie mille.
Chiamami quando arrivi a casa.
L'autobus è in ritardo di dieci minuti.
Non capisco cosa vuoi dire.
Che film vuoi vedere stasera?""",
    "pt": """Bom dia, como você está hoje?
Amanhã vamos à praia com os amigos.
Por favor, fale mais devagar.
O comboio parte às oito e meia.
A minha irmã mora em Lisboa há dois anos.
Onde fica a farmácia mais próxima?
Hoje está muito calor na cidade.
Queria um copo de água, por favor.
A reunião mudou para quinta-feira.
As crianças estão a brincar no parque.
Esqueci as chaves no escritório.
Precisamos de comprar pão, leite e ovos.
A que horas abre o museu ao domingo?
Liga-me quando chegares a casa.
O autocarro está dez minutos atrasado.
Não percebo o que estás a dizer.""",
    "nl": """Goedemorgen, hoe gaat het met je vandaag?
Morgen gaan we naar het strand.
Kun je dat alsjeblieft herhalen?
De trein naar Utrecht vertrekt om negen uur.
Mijn broer woont al jaren in Amsterdam.
Waar is de dichtstbijzijnde apotheek?
Het regent vandaag en de wind is koud.
Ik wil graag een kopje koffie.
De vergadering is verplaatst naar donderdag.
De kinderen spelen buiten in de tuin.
Ik ben mijn sleutels vergeten.
We moeten nog brood en kaas kopen.
Bel me als je thuis bent.
De bus heeft tien minuten vertraging.""",
    "pl": """Dzień dobry, jak się dzisiaj masz?
Jutro jedziemy nad morze.
Proszę mówić trochę wolniej.
Pociąg do Krakowa odjeżdża o ósmej.
Moja siostra mieszka w Warszawie.
Gdzie jest najbliższa apteka?
Dzisiaj pada deszcz i wieje zimny wiatr.
Poproszę szklankę wody.
Spotkanie przeniesiono na czwartek.
Dzieci bawią się w ogrodzie.
Zapomniałem kluczy z biura.
Musimy kupić chleb, mleko i jajka.
Zadzwoń do mnie, kiedy wrócisz do domu.
Autobus spóźnia się dziesięć minut.""",
    "cs": """Dobrý den, jak se dnes máte?
Zítra pojedeme vlakem do Brna.
Můžete to prosím zopakovat?
Vlak do Prahy odjíždí v osm hodin.
Moje sestra bydlí v Olomouci.
Kde je nejbližší lékárna?
Dnes prší a fouká studený vítr.
Dal bych si šálek kávy s mlékem.
Schůzka byla přesunuta na čtvrtek.
Děti si hrají na zahradě.
Zapomněl jsem klíče v kanceláři.
Musíme koupit chleba, sýr a jablka.
Zavolej mi, až přijdeš domů.
Autobus má deset minut zpoždění.
Nerozumím, co tím myslíš.
V kolik hodin začíná film?""",
    "fi": """Hyvää huomenta, mitä kuuluu?
Huomenna menemme junalla Tampereelle.
Voitko toistaa kysymyksen?
Juna Helsinkiin lähtee kello kahdeksan.
Siskoni asuu Oulussa.
Missä on lähin apteekki?
Tänään sataa ja tuulee kylmästi.
Haluaisin kupin kahvia maidolla.
Kokous siirrettiin torstaille.
Lapset leikkivät pihalla.
Unohdin avaimet toimistolle.
Meidän täytyy ostaa leipää ja juustoa.
Soita minulle, kun olet kotona.
Bussi on kymmenen minuuttia myöhässä.""",
    "ru": """Доброе утро, как у вас дела?
Завтра мы поедем на поезде в Москву.
Повторите, пожалуйста, вопрос.
Поезд отправляется в восемь часов.
Моя сестра живёт в Петербурге.
Где находится ближайшая аптека?
Сегодня идёт дождь и дует холодный ветер.
Я хотел бы чашку кофе с молоком.
Встречу перенесли на четверг.
Дети играют во дворе.
Я забыл ключи в офисе.
Нужно купить хлеб, сыр и яблоки.
Позвони мне, когда придёшь домой.
Автобус опаздывает на десять минут.""",
    "ca": """Bon dia, com estàs avui?
Demà anirem a la platja amb els amics.
Pots repetir la pregunta, si us plau?
El tren cap a Girona surt a les vuit.
La meva germana viu a València.
On és la farmàcia més propera?
Avui plou i fa molt de vent.
Voldria un cafè amb llet, si us plau.
La reunió s'ha canviat a dijous.
Els nens juguen al jardí.
He oblidat les claus a l'oficina.
Truca'm quan arribis a casa.""",
    "sv": """God morgon, hur mår du idag?
I morgon åker vi till havet.
Kan du upprepa frågan, tack?
Tåget till Göteborg går klockan åtta.
Min syster bor i Uppsala.
Var ligger närmaste apotek?
Det regnar och blåser kallt idag.
Jag vill gärna ha en kopp kaffe.
Mötet flyttades till torsdag.
Barnen leker i trädgården.""",
    "tr": """Günaydın, bugün nasılsın?
Yarın arkadaşlarla denize gidiyoruz.
Lütfen biraz daha yavaş konuşun.
Tren saat sekizde kalkıyor.
Kız kardeşim İzmir'de yaşıyor.
En yakın eczane nerede?
Bugün yağmur yağıyor ve rüzgar soğuk.
Bir bardak su alabilir miyim?
Toplantı perşembeye ertelendi.
Çocuklar bahçede oynuyor.""",
    "hi": """नमस्ते, आप कैसे हैं?
कल हम ट्रेन से दिल्ली जाएंगे।
कृपया थोड़ा धीरे बोलिए।
सबसे पास की दवा की दुकान कहाँ है?
आज बहुत बारिश हो रही है।
मुझे एक कप चाय चाहिए।
बच्चे बगीचे में खेल रहे हैं।
मेरी बहन मुंबई में रहती है।
बैठक गुरुवार को होगी।
घर पहुँच कर मुझे फ़ोन करना।""",
    "mr": """नमस्कार, तुम्ही कसे आहात?
उद्या आम्ही पुण्याला जाणार आहोत.
कृपया थोडे हळू बोला.
आज खूप पाऊस पडत आहे.
मला एक कप चहा हवा आहे.
मुले बागेत खेळत आहेत.
माझी बहीण मुंबईत राहते.
घरी पोहोचल्यावर मला फोन कर.""",
    "te": """నమస్కారం, మీరు ఎలా ఉన్నారు?
రేపు మేము హైదరాబాద్ వెళ్తున్నాము.
దయచేసి కొంచెం నెమ్మదిగా మాట్లాడండి.
ఈ రోజు చాలా వర్షం పడుతోంది.
నాకు ఒక కప్పు కాఫీ కావాలి.
పిల్లలు తోటలో ఆడుకుంటున్నారు.
ఇంటికి చేరుకున్నాక నాకు ఫోన్ చెయ్యి.
మా అక్క విజయవాడలో ఉంటుంది.""",
    "zh": """你好，今天过得怎么样？
明天我们坐火车去北京。
请你说得慢一点。
最近的药店在哪里？
今天下雨了，风也很大。
我想要一杯咖啡。
孩子们在花园里玩。
会议改到星期四了。
你到家以后给我打电话。
这个问题很有意思。""",
}

# What the limited-domain voice awb_time can say.
_HOURS = ["one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
          "twelve"]


def _time_sentences():
    out = []
    for i, h in enumerate(_HOURS):
        nxt = _HOURS[(i + 1) % 12]
        for part, day in (("exactly %s" % h, "in the morning"), ("a quarter past %s" % h, "at night"),
                          ("half past %s" % h, "in the afternoon"),
                          ("a quarter to %s" % nxt, "in the evening"),
                          ("just after %s" % h, "in the morning"),
                          ("nearly %s" % nxt, "in the afternoon")):
            out.append("The time is now, %s %s." % (part, day))
    return out


@functools.lru_cache(maxsize=None)
def _all_sentences():
    """(language, source, text) of every sentence."""
    out = [("en", "dialogue", s.strip()) for s in DIALOGUE if s.strip()]
    out += [("en", "grammar", s) for s in _grammar()]
    out += [("en", "license", s) for s in _license_sentences()]
    for lang, block in PHRASES.items():
        out += [(lang, "phrases", s.strip()) for s in block.splitlines() if s.strip()]
    out += [("en", "time", s) for s in _time_sentences()]
    return tuple(out)


def sentences(split, language="en", source=None):
    """The sentences of a split ("train", "validation", "benchmark") in a
    language, optionally of one source ("dialogue", "grammar", "license",
    "phrases", "time"), in a fixed order."""
    if split not in ("train", "validation", "benchmark"):
        raise ValueError("split must be train, validation or benchmark")
    return [t for lang, src, t in _all_sentences()
            if lang == language and (source is None or src == source) and split_of(t) == split]


def languages():
    """Languages that have sentences of their own."""
    return sorted({lang for lang, _, _ in _all_sentences()})


def main(argv):
    if len(argv) >= 2 and argv[1] == "list":
        for e, v in voices():
            print("%s\t%s\t%s\t%s" % (e, v, voice_language(e, v), voice_split(e, v)))
        return 0
    if len(argv) == 6 and argv[1] == "say":
        x = synthesize(argv[2], argv[3], argv[4])
        scipy.io.wavfile.write(argv[5], RATE, (np.clip(x, -1, 1) * 32767).astype(np.int16))
        return 0 if len(x) else 1
    if len(argv) >= 3 and argv[1] == "sentences":
        for t in sentences(argv[2], *(argv[3:5])):
            print(t)
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
